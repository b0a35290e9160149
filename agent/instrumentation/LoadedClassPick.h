#pragma once

#include <jni.h>
#include <jvmti.h>

#include "agent/support/JvmtiUtils.h"
#include "agent/support/LoadedClasses.h"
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
    LoadedClasses loaded(env, mainJvmti);
    for (jint i = 0; i < loaded.count(); i++) {
      if (pick(loaded[i])) {
        classes.add(loaded[i]);
        loaded.take(i);
      } else {
        loaded.release(i);
      }
    }
    return loaded.error();
  }

  JNIEnv* const env;
  YVector<jclass> classes;
};
