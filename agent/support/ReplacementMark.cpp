#include "agent/support/ReplacementMark.h"

#include <atomic>

namespace {

// The count's field, found once: null until then or where the JVM has none.
std::atomic<jfieldID> countField{nullptr};
std::atomic<bool> countFieldMissing{false};

jfieldID findCountField(JNIEnv* env, jclass klass) {
  jfieldID field = countField.load();
  if (field != nullptr || countFieldMissing.load()) return field;
  jclass classClass = env->GetObjectClass(klass);
  if (classClass == nullptr) return nullptr;
  field = env->GetFieldID(classClass, "classRedefinedCount", "I");
  env->DeleteLocalRef(classClass);
  if (field == nullptr) {
    env->ExceptionClear();
    countFieldMissing.store(true);
    return nullptr;
  }
  countField.store(field);
  return field;
}

// The class whose replacements the JVM also counts in `klass`: its superclass, or java.lang.Object for an
// interface; null for java.lang.Object. A local reference.
jclass countingParent(JNIEnv* env, jclass klass) {
  jclass parent = env->GetSuperclass(klass);
  if (parent != nullptr) return parent;
  jclass classClass = env->GetObjectClass(klass);
  if (classClass == nullptr) return nullptr;
  jclass object = env->GetSuperclass(classClass);
  env->DeleteLocalRef(classClass);
  if (object != nullptr && env->IsSameObject(object, klass)) {
    env->DeleteLocalRef(object);
    return nullptr;
  }
  return object;
}

// The counts of the class and of its counting parent.
ReplacementMark readCounts(JNIEnv* env, jclass klass, jfieldID field) {
  ReplacementMark mark;
  mark.own = env->GetIntField(klass, field);
  jclass parent = countingParent(env, klass);
  if (parent != nullptr) {
    mark.parent = env->GetIntField(parent, field);
    env->DeleteLocalRef(parent);
  }
  return mark;
}

}  // namespace

ReplacementMark markReplacements(JNIEnv* env, jclass klass) {
  const jfieldID field = findCountField(env, klass);
  if (field == nullptr) return ReplacementMark{};
  return readCounts(env, klass, field);
}

bool replacedSince(JNIEnv* env, jclass klass, const ReplacementMark& mark) {
  const jfieldID field = countField.load();
  if (field == nullptr) return true;
  const ReplacementMark now = readCounts(env, klass, field);
  return (now.own - mark.own) - (now.parent - mark.parent) > 0;
}
