#include "agent/heap/HeapWalk.h"

#include <jvmti.h>

#include "agent/heap/ClassMirrors.h"
#include "agent/heap/HeapWalkCommon.h"
#include "agent/state/JvmtiEnvironments.h"
#include "agent/support/JvmtiUtils.h"
#include "agent/support/FatalError.h"
#include "agent/support/JvmtiMemory.h"
#include "agent/support/LoadedClasses.h"

// The classes' part of HeapWalk: their descriptions, and the class objects that no class lists.

using namespace heapwalk;

// ---- classes

void HeapWalk::describeLoadedClasses() {
  LoadedClasses loaded(env, mainJvmti);
  check(loaded.error(), __LINE__);
  const jint count = loaded.count();
  for (jint i = 0; i < count; i++) {
    jlong tag = 0;
    check(mainJvmti->GetTag(loaded[i], &tag), __LINE__);
    if (pureTagOf(tag) == 0 || oldIbm()) numberAndSetTag(loaded[i], tag);
  }
  for (jint i = 0; i < count; i++) {
    jlong tag = 0;
    check(mainJvmti->GetTag(loaded[i], &tag), __LINE__);
    if (pureTagOf(tag) == 0) assertionFailed("assertion failed: class without a tag", "HeapWalk", __LINE__);
    classes.add(tag, describeClass(mainJvmti, env, loaded[i]));
  }
  logCount("WSN: loaded classes: ", count);
}

jvmtiIterationControl JNICALL HeapWalk::markClassObject(jlong classTag, jlong, jlong* tag, void*) {
  if (classTag == markedClassClass && *tag != markedClassClass) *tag = markedClass;
  return JVMTI_ITERATION_CONTINUE;
}

// Before the class objects are numbered, the heap's instances of java/lang/Class that GetLoadedClasses does
// not list are marked on an environment of their own and sorted: those that stand for a class (such as
// the JVM's hidden classes) are kept to be described with the loaded ones; the others (ClassMirrors.h)
// are left out of the snapshot altogether, so that every class object is its class's record and no class
// is listed twice.
void HeapWalk::setUnlistedMirrorsAside(jclass classClass) {
  if (heapSnapshotJvmti == nullptr) assertionFailed("assertion failed: value is NULL", "HeapWalk", __LINE__);
  check(heapSnapshotJvmti->SetTag(classClass, markedClassClass), __LINE__);
  check(iterateOverInstancesOfClass(heapSnapshotJvmti, classClass, markClassObject, nullptr), __LINE__);
  jint listed = 0;
  {
    LoadedClasses loaded(env, mainJvmti);
    check(loaded.error(), __LINE__);
    listed = loaded.count();
    for (jint i = 0; i < listed; i++) check(heapSnapshotJvmti->SetTag(loaded[i], markedListedClass), __LINE__);
  }
  check(heapSnapshotJvmti->SetTag(classClass, markedClassClass), __LINE__);
  JvmtiMemory<jobject, DeleteLocalRefs> marked(heapSnapshotJvmti, DeleteLocalRefs{env});
  const jlong wanted = markedClass;
  check(heapSnapshotJvmti->GetObjectsWithTags(1, &wanted, marked.countOut(), marked.out(), nullptr), __LINE__);
  // Every class object but java/lang/Class itself, as a marking of them all counts them.
  taggedClasses = marked.count() + listed - 1;
  ClassMirrors mirrors(env);
  for (const jobject object : marked) {
    const jclass klass = static_cast<jclass>(object);
    if (mirrors.standsForClass(klass)) {
      // One left out by an earlier snapshot (of a type whose first mirror met counted then) is numbered.
      jlong tag = 0;
      check(mainJvmti->GetTag(klass, &tag), __LINE__);
      if (tag == unlistedMirrorTag) check(mainJvmti->SetTag(klass, 0), __LINE__);
      const jobject global = env->NewGlobalRef(klass);
      if (global != nullptr) unlistedClasses.push_back(global);
    } else {
      check(mainJvmti->SetTag(klass, unlistedMirrorTag), __LINE__);
      mirrorsLeftOut++;
    }
  }
  clearClassMarks();
}

// The marks go once read: the counting pass looks every object's tag and its class's up on this
// environment, which the JVM answers at once from a table that holds nothing but java/lang/Class.
void HeapWalk::clearClassMarks() {
  JvmtiMemory<jobject, DeleteLocalRefs> marked(heapSnapshotJvmti, DeleteLocalRefs{env});
  const jlong marks[] = {markedClass, markedListedClass};
  check(heapSnapshotJvmti->GetObjectsWithTags(2, marks, marked.countOut(), marked.out(), nullptr), __LINE__);
  for (const jobject object : marked) check(heapSnapshotJvmti->SetTag(object, 0), __LINE__);
}

void HeapWalk::describeUnlistedClasses() {
  logCount("WSN: tagged classes: ", taggedClasses);
  int32_t added = 0;
  for (jobject klass : unlistedClasses) {
    jlong tag = 0;
    check(mainJvmti->GetTag(klass, &tag), __LINE__);
    if (pureTagOf(tag) == 0) tag = numberAndSetTag(klass, tag);
    if (classes.contains(tag)) continue;
    classes.add(tag, describeClass(mainJvmti, env, static_cast<jclass>(klass)));
    added++;
  }
  releaseUnlistedClasses();
  logCount("WSN: additional class infos: ", added);
  if (mirrorsLeftOut > 0) logCount("WSN: mirrors of classes not loaded, left out: ", mirrorsLeftOut);
}

void HeapWalk::releaseUnlistedClasses() {
  for (jobject klass : unlistedClasses) env->DeleteGlobalRef(klass);
  unlistedClasses.clear();
}

void HeapWalk::describeClasses() {
  logStep("WSN: classes...");
  describeLoadedClasses();
  describeUnlistedClasses();
}
