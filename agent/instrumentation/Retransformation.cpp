/*
 * Retransforms classes while keeping clear of the JVM's exit and of linking classes on the agent's
 * thread. Each change goes through retransformWhileClassesMayChange: it checks classesMayChange
 * first, sends unlinked classes of non-boot loaders to the link watch, and brackets the one
 * RetransformClasses call with dropping and covering awaited calls. retransformInstrumentedClasses
 * copies patchedClassNames under "ourLock", walks the loaded classes without it, logs what it
 * keeps and retransforms it all in one call. retransformOneByOne lets one refused class fail
 * alone.
 */
#include "agent/instrumentation/Retransformation.h"

#include <jvmti.h>

#include "agent/instrumentation/ClassTransformer.h"
#include "agent/instrumentation/LinkWatch.h"
#include "agent/instrumentation/LoadedClassPick.h"
#include "agent/recording/CallEndCoverage.h"
#include "agent/recording/ClassSignature.h"
#include "agent/state/VmState.h"
#include "agent/support/JniUtils.h"
#include "agent/support/JvmtiUtils.h"
#include "agent/support/Log.h"
#include "agent/support/NamedLocks.h"
#include "agent/support/StackReads.h"
#include "agent/support/YVector.h"

namespace {

// The loaded classes that patchedClassNames holds, with their names; those not linked yet go to the link
// watch, which holds each once, and are only counted.
struct KeptClasses {
  explicit KeptClasses(JNIEnv* env) : classes(env) {}

  LoadedClassPick classes;
  YVector<YString> names;
  // A copy of patchedClassNames, taken under "ourLock": the walk over every loaded class, which grows with
  // the program's classes, holds up no class hook.
  ClassNameSet patched;
  // Classes found in `patched` but handed to the link watch instead of being kept; only logged as
  // a count.
  int32_t held = 0;
};

// `names` grows only when the callback answers true. retransformInstrumentedClasses passes its
// size as the count of `kept.classes`.
void collectPatchedClasses(KeptClasses& kept) {
  const ClassNameSet& patched = kept.patched;
  const jvmtiError error = kept.classes.collect([&](jclass klass) {
    const YString name = getClassSignature(klass, nullptr);
    if (!containsClassName(patched, name)) return false;
    // An unlinked class of a non-boot loader that the link watch takes is counted, not kept, so
    // this walk never links it.
    if (retransformWouldLink(kept.classes.env, klass) && retransformOnceLinked(klass)) {
      kept.held++;
      return false;
    }
    kept.names.add(name);
    return true;
  });
  // The walk's error is checked only after it ends; the classes kept so far stay in `kept`.
  checkJvmtiError(error, "Instrumentation", 1365);
}

void logKeptNames(const KeptClasses& kept) {
  logHeldCount(kept.held);
  if (kept.names.size == 0) return;
  // Sorting a copy leaves `kept.names` unsorted, in the walk's order.
  YVector<YString> sorted(kept.names);
  sorted.sortStrings();
  YString line("Retransform LMC: ");
  line.appendLong(sorted.size);
  for (int32_t i = 0; i < sorted.size; i++) {
    line.append("\n  ");
    line.append(sorted[i]);
  }
  logMessage(line);
}

}  // namespace

bool classesMayChange(const char* what) {
  if (!vmDead.load()) return true;
  logMessage(YString(what) + " skipped: the JVM is exiting");
  return false;
}

bool retransformWhileClassesMayChange(JNIEnv* env, jint count, jclass* classes, const char* what, jvmtiError& error) {
  if (!classesMayChange(what)) return false;
  // The capacity is at least 1, so a count of zero still makes a valid vector.
  YVector<jclass> linked(count > 0 ? count : 1);
  for (jint i = 0; i < count; i++) {
    // A class stays in the call if retransforming it would not link it, or if the link watch does
    // not take it.
    if (!retransformWouldLink(env, classes[i]) || !retransformOnceLinked(classes[i])) linked.add(classes[i]);
  }
  // Every class went to the link watch: the answer is true with `error` untouched.
  if (linked.size == 0) return true;
  const ClassReplacement replacement;
  // Awaited calls are dropped before the call. They are covered only when the JVM accepted it and
  // dropped again when it refused, so none outlive a refused change.
  dropAwaitedCalls();
  error = mainJvmti->RetransformClasses(linked.size, linked.data);
  if (error == JVMTI_ERROR_NONE) {
    coverAwaitedCalls();
  } else {
    dropAwaitedCalls();
  }
  return true;
}

bool retransformOneByOne(JNIEnv* env, jclass* classes, int32_t count) {
  for (int32_t i = 0; i < count; i++) {
    jvmtiError error = JVMTI_ERROR_NONE;
    // Each class is its own call with count 1. `error` starts at none each time, so a class the
    // link watch takes counts as a success.
    if (!retransformWhileClassesMayChange(env, 1, classes + i, "Class retransform", error)) return false;
    if (error == JVMTI_ERROR_NONE) continue;
    logMessage(YString("error: class retransform failed: ") + getClassSignature(classes[i], nullptr) + ": " +
               jvmtiErrorText(mainJvmti, error));
    warnRetransformFailed(env);
    // The class keeps running its code without callbacks, which a traced stack must not wait for.
    forgetInstrumentedMarks(env, classes[i]);
  }
  return true;
}

bool retransformWouldLink(JNIEnv* env, jclass klass) {
  jint status = 0;
  // A status the JVM cannot give, or a class already prepared, needs no linking.
  if (mainJvmti->GetClassStatus(klass, &status) != JVMTI_ERROR_NONE || (status & JVMTI_CLASS_STATUS_PREPARED) != 0) {
    return false;
  }
  jobject loader = nullptr;
  // A null loader is the boot loader, which is left out. The local reference to any other loader
  // is freed before answering true.
  if (mainJvmti->GetClassLoader(klass, &loader) != JVMTI_ERROR_NONE || loader == nullptr) return false;
  env->DeleteLocalRef(loader);
  return true;
}

bool hasFailedInitialization(jclass klass) {
  jint status = 0;
  return mainJvmti->GetClassStatus(klass, &status) == JVMTI_ERROR_NONE && (status & JVMTI_CLASS_STATUS_ERROR) != 0;
}

bool isSpecialClassName(const YString& javaName) {
  return javaName.startsWith("java.lang.invoke.LambdaForm") || javaName.indexOf("$$Lambda$") >= 0;
}

bool isSpecialClassNotToRetransform(const YString& javaName) {
  if (!isSpecialClassName(javaName)) return false;
  logMessage(YString("warning: special class will not be retransformed: ") + javaName);
  return true;
}

void retransformInstrumentedClasses(JNIEnv* env) {
  KeptClasses kept(env);
  {
    YCriticalSectionLock held(&ourLock(), "Instrumentation:1353");
    // Returning here ends the lock's scope, so the early exits also release "ourLock".
    if (patchedClassNames().count == 0 || !classesMayChange("Retransform LMC")) return;
    addClassNames(kept.patched, patchedClassNames());
  }
  collectPatchedClasses(kept);
  logKeptNames(kept);
  // When nothing was kept, no call is made and no completion is logged.
  if (kept.names.size == 0) return;
  jvmtiError error = JVMTI_ERROR_NONE;
  if (!retransformWhileClassesMayChange(env, kept.names.size, kept.classes.classes.data, "Retransform LMC", error)) return;
  if (error == JVMTI_ERROR_NONE) {
    logMessage("Retransform LMC completed");
    return;
  }
  logMessage(YString("warning: retransform LMC failed: ") + jvmtiErrorText(mainJvmti, error));
  warnRetransformFailed(env);
}
