#pragma once

#include <jni.h>
#include <jvmti.h>

#include "agent/support/JvmtiUtils.h"

// Every live thread from GetAllThreads on the main environment, which lists them without stopping any.
// The threads' local references and the buffer are given back when the holder goes.
class AllThreads {
 public:
  explicit AllThreads(JNIEnv* env) : env(env) { error = mainJvmti->GetAllThreads(&count, &threads); }
  ~AllThreads() {
    if (error != JVMTI_ERROR_NONE || threads == nullptr) return;
    for (jint i = 0; i < count; i++) env->DeleteLocalRef(threads[i]);
    mainJvmti->Deallocate(reinterpret_cast<unsigned char*>(threads));
  }
  AllThreads(const AllThreads&) = delete;
  AllThreads& operator=(const AllThreads&) = delete;

  JNIEnv* const env;
  jvmtiError error;
  jthread* threads = nullptr;
  jint count = 0;
};
