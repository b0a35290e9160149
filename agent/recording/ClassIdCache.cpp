/*
 * A four-entry ring of weak class references and their ids: lookups start at the most recent entry
 * and wrap around, and each remember overwrites the slot after it.
 */
#include "agent/recording/ClassIdCache.h"

int32_t ClassIdCache::find(JNIEnv* env, jclass klass) {
  for (int32_t i = 0; i < entries; i++) {
    // With recent = 3 the entries are tried in the order 3, 0, 1, 2.
    const int32_t entry = (recent + i) % entries;
    if (classes[entry] != nullptr && env->IsSameObject(classes[entry], klass) == JNI_TRUE) {
      recent = entry;
      return classIds[entry];
    }
  }
  return 0;
}

void ClassIdCache::remember(JNIEnv* env, jclass klass, int32_t classId) {
  const jweak held = env->NewWeakGlobalRef(klass);
  if (held == nullptr) return;
  const int32_t entry = (recent + 1) % entries;
  if (classes[entry] != nullptr) env->DeleteWeakGlobalRef(classes[entry]);
  classes[entry] = held;
  classIds[entry] = classId;
  recent = entry;
}

void ClassIdCache::release(JNIEnv* env) {
  for (jweak& held : classes) {
    if (held != nullptr) env->DeleteWeakGlobalRef(held);
    held = nullptr;
  }
}

bool ClassIdCache::holdsClasses() const {
  for (const jweak held : classes) {
    if (held != nullptr) return true;
  }
  return false;
}
