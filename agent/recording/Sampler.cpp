#include "agent/recording/Sampler.h"

#include "agent/platform/Clocks.h"
#include "agent/platform/SystemInfo.h"
#include "agent/recording/AllStackTraces.h"
#include "agent/recording/AllThreads.h"
#include "agent/recording/JavaStacks.h"
#include "agent/recording/SampleCharging.h"
#include "agent/recording/ThreadInfo.h"
#include "agent/recording/ThreadRegistry.h"
#include "agent/state/AgentFlags.h"
#include "agent/support/FatalError.h"
#include "agent/support/StackReads.h"

namespace {

SyncSampler syncSampler;
AsyncSampler asyncSampler;

constexpr uint64_t cpuProfilingCharges = 0x4;

}  // namespace

YString SyncSampler::getUnsupportedReason(uint64_t, const SamplingSettings&) const { return YString(); }

void SyncSampler::onStop() {}

void SyncSampler::sample(JNIEnv* env) {
  const int64_t wall = getMonotonicTimeNs();
  const AllThreads all(env);
  bool going = all.error == JVMTI_ERROR_WRONG_PHASE;
  if (!going) checkJvmtiError(all.error, "JavaSampling", 165);
  const bool charge = (profilingFlags.load() & cpuProfilingCharges) != 0;
  // One thread's stack at a time: each walk stops that thread alone, briefly, where one walk of every
  // stack at once would stop all of them until the last stack is taken.
  if (frames == nullptr) frames = new jvmtiFrameInfo[AllStackTraces::maxFrames];
  for (jint i = 0; i < all.threads.count() && !going; i++) {
    // A thread that ended since the list was taken has no record to be found any more.
    ThreadInfo* thread = getThreadRecord(env, all.threads[i]);
    if (thread == nullptr || thread->ownThread) continue;
    jvmtiStackInfo stack{all.threads[i], JVMTI_THREAD_STATE_ALIVE, frames, 0};
    const jvmtiError error = readStackTrace(mainJvmti, stack.thread, AllStackTraces::maxFrames, frames,
                                                    &stack.frame_count);
    if (error == JVMTI_ERROR_THREAD_NOT_ALIVE) continue;
    going = error == JVMTI_ERROR_WRONG_PHASE;
    if (going) break;
    checkJvmtiError(error, "JavaSampling", 165);
    const int32_t frame = getFrameOfStackInfo(env, stack);
    thread->lastSampledFrame = frame;
    if (charge) chargeSampleTime(thread, frame, thread->getCpuTimeNs(), wall);
  }
  if (going) {
    // The JVM is going: the next sample of each thread charges nothing.
    forEachLiveThread([](ThreadInfo* thread) {
      thread->previousSampleCpuTimeNs = 0;
      thread->previousSampleWallTimeNs = 0;
    });
  }
}

YString AsyncSampler::getUnsupportedReason(uint64_t, const SamplingSettings&) const {
  return YString(getPlatformDirName()) + " does not support asynchronous sampling";
}

void AsyncSampler::onStop() {}

void AsyncSampler::sample(JNIEnv*) {}

Sampler* getSampler(uint64_t mode) {
  switch (mode & PROFILING_SAMPLING_MODE_MASK) {
    case PROFILING_SAMPLING_SYNCHRONOUS:
      return &syncSampler;
    case PROFILING_SAMPLING_ASYNC_CPU:
    case PROFILING_SAMPLING_ASYNC_PERIODIC:
      return &asyncSampler;
    default:
      assertionFailed("assertion failed", "JavaSampling", 31);
  }
}
