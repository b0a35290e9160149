#include "agent/support/StackReads.h"

#include "agent/support/NamedLocks.h"

jvmtiError readStackTrace(jvmtiEnv* jvmti, jthread thread, jint maxFrames, jvmtiFrameInfo* frames, jint* count) {
  YCriticalSectionLock held(&stackReadLock(), "StackReads:one");
  return jvmti->GetStackTrace(thread, 0, maxFrames, frames, count);
}

jvmtiError readAllStackTraces(jvmtiEnv* jvmti, jint maxFrames, jvmtiStackInfo** stacks, jint* count) {
  YCriticalSectionLock held(&stackReadLock(), "StackReads:all");
  return jvmti->GetAllStackTraces(maxFrames, stacks, count);
}
