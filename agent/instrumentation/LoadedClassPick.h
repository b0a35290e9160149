#pragma once

#include <jni.h>
#include <jvmti.h>

#include "agent/support/JvmtiUtils.h"
#include "agent/support/YVector.h"

// The loaded classes that a test picks, as local references that go with the object, also when a fatal
// error unwinds. The JVM makes a local reference for every loaded class; each one not picked is deleted
// as soon as it has been looked at.
class LoadedClassPick {
 public:
  explicit LoadedClassPick(JNIEnv* env) : env(env) {}
  ~LoadedClassPick() {
    for (int32_t i = 0; i < classes.size; i++) env->DeleteLocalRef(classes[i]);
  }
  LoadedClassPick(const LoadedClassPick&) = delete;
  LoadedClassPick& operator=(const LoadedClassPick&) = delete;

  // Keeps the loaded classes for which `pick` answers true; GetLoadedClasses' error, when it fails.
  template <class Pick>
  jvmtiError collect(Pick pick) {
    Loaded loaded(env);
    const jvmtiError error = mainJvmti->GetLoadedClasses(&loaded.count, &loaded.classes);
    if (error != JVMTI_ERROR_NONE) return error;
    // Room for the JVM's references keeps checked JNI content.
    env->EnsureLocalCapacity(loaded.count + 16);
    while (loaded.next < loaded.count) {
      const jclass klass = loaded.classes[loaded.next++];
      if (pick(klass)) {
        classes.add(klass);
      } else {
        env->DeleteLocalRef(klass);
      }
    }
    return JVMTI_ERROR_NONE;
  }

  JNIEnv* const env;
  YVector<jclass> classes;

 private:
  // GetLoadedClasses' array, given back with the references not yet looked at.
  struct Loaded {
    explicit Loaded(JNIEnv* env) : env(env) {}
    ~Loaded() {
      for (jint i = next; i < count; i++) env->DeleteLocalRef(classes[i]);
      if (classes != nullptr) jvmtiDeallocate(classes);
    }
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;

    JNIEnv* const env;
    jint count = 0;
    jclass* classes = nullptr;
    jint next = 0;
  };
};
