#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstdint>

#include "agent/support/JvmtiMemory.h"
#include "agent/support/JvmtiUtils.h"
#include "agent/support/StackReads.h"

// The stacks of every thread from GetAllStackTraces on the main environment, at most `maxFrames` deep,
// leaf first. The threads' local references and the buffer are given back when the holder goes.
class AllStackTraces {
 public:
  static constexpr int32_t maxFrames = 10000;

  explicit AllStackTraces(JNIEnv* env) : stacks(mainJvmti, DeleteStackThreads{env}) {
    error = readAllStackTraces(mainJvmti, maxFrames, stacks.out(), stacks.countOut());
  }

  jvmtiError error;
  JvmtiMemory<jvmtiStackInfo, DeleteStackThreads> stacks;
};
