#pragma once

#include <jni.h>
#include <jvmti.h>

#include "agent/support/JvmtiMemory.h"
#include "agent/support/JvmtiUtils.h"

// Every live thread from GetAllThreads on the main environment, which lists them without stopping any.
// The threads' local references and the buffer are given back when the holder goes.
class AllThreads {
 public:
  explicit AllThreads(JNIEnv* env) : threads(mainJvmti, DeleteLocalRefs{env}) {
    error = mainJvmti->GetAllThreads(threads.countOut(), threads.out());
  }

  jvmtiError error;
  JvmtiMemory<jthread, DeleteLocalRefs> threads;
};
