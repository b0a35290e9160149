#include "agent/support/LoadedClasses.h"

LoadedClasses::LoadedClasses(JNIEnv* env, jvmtiEnv* jvmti) : env(env), jvmti(jvmti) {
  listingError = jvmti->GetLoadedClasses(&listed, &classes);
  ensureRoom();
}

LoadedClasses::LoadedClasses(JNIEnv* env, jvmtiEnv* jvmti, jobject loader) : env(env), jvmti(jvmti) {
  listingError = jvmti->GetClassLoaderClasses(loader, &listed, &classes);
  ensureRoom();
}

LoadedClasses::~LoadedClasses() {
  for (jint i = 0; i < listed; i++) {
    if (classes[i] != nullptr) env->DeleteLocalRef(classes[i]);
  }
  if (classes != nullptr) jvmti->Deallocate(reinterpret_cast<unsigned char*>(classes));
}

void LoadedClasses::ensureRoom() {
  if (listingError != JVMTI_ERROR_NONE) {
    listed = 0;
    classes = nullptr;
    return;
  }
  env->EnsureLocalCapacity(listed + 16);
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
