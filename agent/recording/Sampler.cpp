#include "agent/recording/Sampler.h"

#include "agent/platform/Clocks.h"
#include "agent/platform/SystemInfo.h"
#include "agent/recording/AllStackTraces.h"
#include "agent/recording/AllThreads.h"
#include "agent/recording/JavaStacks.h"
#include "agent/recording/SampleCharging.h"
#include "agent/recording/SamplerThread.h"
#include "agent/recording/ThreadInfo.h"
#include "agent/recording/ThreadRegistry.h"
#include "agent/state/AgentFlags.h"
#include "agent/support/FatalError.h"
#include "agent/support/NamedLocks.h"
#include "agent/support/StackReads.h"
#include "agent/support/YVector.h"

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
  // The threads whose stacks are taken: those with a record, but the agent's own.
  YVector<jint> sampled;
  {
    YCriticalSectionLock held(&ourLock(), "JavaSampling:threads");
    for (jint i = 0; i < all.threads.count() && !going; i++) {
      const ThreadInfo* thread = getThreadRecord(env, all.threads[i]);
      if (thread != nullptr && !thread->ownThread) sampled.add(i);
    }
  }
  // One thread's stack at a time: each walk stops that thread alone, briefly, where one walk of every
  // stack at once would stop all of them until the last stack is taken. The walk waits until its thread
  // can be stopped, which a thread held inside the JVM may put off for as long as it is held (perhaps by
  // a thread waiting for "ourLock"): it takes no lock of the agent's but its turn (StackReads.h), and
  // "ourLock" is taken after it, to record that stack alone.
  if (frames == nullptr) frames = new jvmtiFrameInfo[AllStackTraces::maxFrames];
  for (int32_t i = 0; i < sampled.size && !going; i++) {
    jvmtiStackInfo stack{all.threads[sampled[i]], JVMTI_THREAD_STATE_ALIVE, frames, 0};
    const jvmtiError error = readStackTrace(mainJvmti, stack.thread, AllStackTraces::maxFrames, frames,
                                            &stack.frame_count);
    if (error == JVMTI_ERROR_THREAD_NOT_ALIVE) continue;
    going = error == JVMTI_ERROR_WRONG_PHASE;
    if (going) break;
    checkJvmtiError(error, "JavaSampling", 165);
    YCriticalSectionLock held(&ourLock(), "JavaSampling:133");
    // Sampling that went off meanwhile records nothing more; the thread may have ended meanwhile.
    const uint64_t mode = profilingFlags.load();
    if (!samplingOn(mode)) return;
    ThreadInfo* thread = getThreadRecord(env, stack.thread);
    if (thread == nullptr || thread->ownThread) continue;
    const int32_t frame = getFrameOfStackInfo(env, stack);
    thread->lastSampledFrame = frame;
    if ((mode & cpuProfilingCharges) != 0) chargeSampleTime(thread, frame, thread->getCpuTimeNs(), wall);
  }
  if (going) {
    // The JVM is going: the next sample of each thread charges nothing.
    YCriticalSectionLock held(&ourLock(), "JavaSampling:going");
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
