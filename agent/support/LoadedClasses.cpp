/*
 * Fills the array from one of two listings and reserves local-reference room for it; release and
 * take both null the slot, so the destructor's DeleteLocalRefs skips it.
 */
#include "agent/support/LoadedClasses.h"

LoadedClasses::LoadedClasses(JNIEnv* env, jvmtiEnv* jvmti) : env(env), classes(jvmti, DeleteLocalRefs{env}) {
  listingError = jvmti->GetLoadedClasses(classes.countOut(), classes.out());
  ensureRoom();
}

LoadedClasses::LoadedClasses(JNIEnv* env, jvmtiEnv* jvmti, jobject loader)
    : env(env), classes(jvmti, DeleteLocalRefs{env}) {
  listingError = jvmti->GetClassLoaderClasses(loader, classes.countOut(), classes.out());
  ensureRoom();
}

void LoadedClasses::ensureRoom() {
  if (listingError != JVMTI_ERROR_NONE) {
    // After a failed listing the array is dropped, so count() is 0.
    classes.adopt(nullptr);
    return;
  }
  // Room for the listing's references plus 16 more for the caller.
  env->EnsureLocalCapacity(count() + 16);
}

void LoadedClasses::release(jint i) {
  if (classes[i] != nullptr) env->DeleteLocalRef(classes[i]);
  classes[i] = nullptr;
}

jclass LoadedClasses::take(jint i) {
  const jclass taken = classes[i];
  classes[i] = nullptr;
  return taken;
}
