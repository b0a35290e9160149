/*
 * Starts, stops and restarts sampling by rewriting the sampling-mode bits of profilingFlags, and
 * runs the one sampler thread that does the cycles. startSampling checks the mode and settings
 * with the chosen Sampler, starts the thread the first time it is needed, then stores the mode
 * bits. The thread never ends when sampling stops: it polls profilingFlags, idles while sampling
 * is off, and otherwise runs one cycle of the current mode's sampler and pauses as
 * SamplingSchedule says. The start, stop and restart calls take the held "ourLock" as a parameter.
 */
#include "agent/recording/SamplerThread.h"

#include <atomic>
#include <new>

#include "agent/platform/Clocks.h"
#include "agent/recording/Sampler.h"
#include "agent/recording/SamplingSchedule.h"
#include "agent/recording/SamplingSettings.h"
#include "agent/state/AgentFlags.h"
#include "agent/support/AgentThreadSleep.h"
#include "agent/support/BZPRuntimeException.h"
#include "agent/support/CallbackBarrier.h"
#include "agent/support/FatalError.h"
#include "agent/support/JniUtils.h"
#include "agent/support/JvmtiUtils.h"
#include "agent/support/Log.h"

namespace {

// While sampling is off the thread looks at the flags this often, so a start can take up to about
// this long to bring the first cycle.
constexpr int32_t idlePollMs = 100;
// This name matches one of the prefixes that ThreadInfo::setThreadName marks as a service thread,
// so the sampler leaves its own stack out of telemetry.
constexpr const char* samplerThreadName = "BZPAgent-CpuSampler";

// Checked and set by startSampling, so the thread is started once and then reused across stops and
// restarts.
std::atomic<bool> samplerThreadStarted{false};

void startSamplerThread(JNIEnv* env) {
  jthread thread = createJavaThread(env, samplerThreadName);
  checkJvmtiError(mainJvmti->RunAgentThread(thread, samplerThreadMain, nullptr, JVMTI_THREAD_MAX_PRIORITY),
                  "JavaSampling", 99);
  // The local reference is needed only for the RunAgentThread call.
  env->DeleteLocalRef(thread);
  samplerThreadStarted.store(true);
}

// One cycle, if sampling is still on; false when it went off meanwhile. A failure is logged and costs
// this cycle alone. "ourLock" is not held here: a cycle reads other threads' stacks, which waits for
// each thread to reach a point where it can be stopped, and takes the lock to record each stack read.
bool runCycle(JNIEnv* env) {
  // The mode is read once, so the on-check and the sampler choice agree even if the flags change
  // during the cycle.
  const uint64_t mode = profilingFlags.load();
  if (!samplingOn(mode)) return false;
  try {
    getSampler(mode)->sample(env);
  } catch (const BZPRuntimeException&) {
    onExceptionCaught("JavaSampling", __LINE__);
  } catch (const std::bad_alloc&) {
    onExceptionCaught("JavaSampling", __LINE__);
  }
  // A pending Java exception left by the sampler is cleared so that it does not carry into the
  // thread's next JNI calls.
  if (env->ExceptionCheck()) env->ExceptionClear();
  return true;
}

}  // namespace

// The sampling-mode bits are not looked at: sampling runs whenever CPU sampling or sampled
// allocation stacks are on, with those bits cleared meaning the synchronous sampler.
bool samplingOn(uint64_t mode) {
  return (mode & PROFILING_CPU_MODE_MASK) == PROFILING_CPU_SAMPLING ||
         (mode & PROFILING_ALLOCATION_MODE_MASK) == PROFILING_ALLOCATIONS_SAMPLED_STACKS;
}

YString startSampling(JNIEnv* env, uint64_t samplingMode, const YString* settings, const YCriticalSectionLock&) {
  if (samplingMode == PROFILING_SAMPLING_SYNCHRONOUS) {
    logMessage("starting sampling: synchronous");
  } else if (samplingMode == PROFILING_SAMPLING_ASYNC_CPU) {
    logMessage("starting sampling: asynchronous, cpu");
  } else if (samplingMode == PROFILING_SAMPLING_ASYNC_PERIODIC) {
    logMessage("starting sampling: asynchronous, periodic");
  } else {
    // An unknown mode is refused before anything is changed, for example "Unknown sampling mode:
    // 7".
    YString reason("Unknown sampling mode: ");
    reason.appendLong(int64_t(samplingMode));
    return reason;
  }
  // These settings serve the sampler's check alone; the ones the thread paces itself by are loaded with
  // the filter settings.
  SamplingSettings local;
  local.load(getSamplingSettingsText(settings));
  const YString reason = getSampler(samplingMode)->getUnsupportedReason(samplingMode, local);
  // A refusal returns before the thread starts or the flags change.
  if (reason.length > 0) return reason;
  if (!samplerThreadStarted.load()) startSamplerThread(env);
  // Only the sampling-mode bits are replaced; all other profiling bits keep their values.
  profilingFlags.store((profilingFlags.load() & ~PROFILING_SAMPLING_MODE_MASK) | samplingMode);
  return YString();
}

void stopSampling(const YCriticalSectionLock&) {
  logMessage("stop sampling");
  const uint64_t mode = profilingFlags.load();
  // onStop goes to the sampler chosen by the bits still set, which is the one that was running;
  // the bits are cleared after.
  getSampler(mode)->onStop();
  profilingFlags.fetch_and(~PROFILING_SAMPLING_MODE_MASK);
}

YString restartSampling(JNIEnv* env, uint64_t samplingMode, const YString* settings, const YCriticalSectionLock& held) {
  if (samplingOn(profilingFlags.load())) stopSampling(held);
  const YString result = startSampling(env, samplingMode, settings, held);
  if (result.length == 0) return result;
  // If the new mode was refused while CPU or allocation sampling still needs stacks, synchronous
  // sampling is started instead, and that start must not be refused.
  if (samplingOn(profilingFlags.load()) && startSampling(env, PROFILING_SAMPLING_SYNCHRONOUS, nullptr, held).length > 0) {
    assertionFailed("assertion failed", "JavaSampling", 64);
  }
  return result;
}

void ensureSamplingForAllocations(JNIEnv* env, const YCriticalSectionLock& held) {
  if (samplingOn(profilingFlags.load())) return;
  // Synchronous sampling is expected never to be refused; a refusal here breaks that invariant.
  if (startSampling(env, PROFILING_SAMPLING_SYNCHRONOUS, nullptr, held).length > 0) {
    assertionFailed("assertion failed", "JavaSampling", 43);
  }
}

void JNICALL samplerThreadMain(jvmtiEnv* jvmti, JNIEnv* env, void*) {
  runBarriered("JavaSampling", __LINE__, env, [&] {
    if (jvmti != mainJvmti) assertionFailed("assertion failed", "JavaSampling", 121);
    SamplingSchedule schedule;
    for (;;) {
      // Restarting the schedule makes the first cycle after a resume begin a fresh schedule, with
      // no idle gap counted.
      if (!samplingOn(profilingFlags.load())) {
        schedule.restart();
        if (!agentThreadSleep(idlePollMs)) return;
        continue;
      }
      // The period is read again every cycle, so a new settings load changes the pace from the
      // next cycle on; 20 ms gives 20000000 ns.
      const int64_t periodNs = int64_t(samplingSettings.samplingPeriodMs) * 1000000;
      schedule.cycleBegins(getMonotonicTimeNs(), periodNs);
      // When sampling went off between the check and the cycle, the loop returns to the idle
      // branch without pausing.
      if (!runCycle(env)) continue;
      const int32_t pauseMs = schedule.pauseMsAfterCycle(getMonotonicTimeNs(), periodNs);
      // A false from agentThreadSleep ends the loop and so the thread.
      if (pauseMs > 0 && !agentThreadSleep(pauseMs)) return;
    }
  });
}
