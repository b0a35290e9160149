/*
 * Backs the Java Callback class's native methods: all but the two empty announcement handlers run
 * their work through runNative with the env and their line. Most read agent state: flags, options,
 * counters, the uptime stopwatch and per-thread records. Others read platform measurements. Each
 * converts the value to a JNI type. JVMTI work goes through requireMainJvmti, which fails an
 * assertion while the main environment is unset. The uptime stopwatch is corrected and the live
 * threads are walked under ourLock.
 */
#include "agent/natives/StatusNatives.h"

#include <jvmti.h>

#include <cstdint>

#include "agent/natives/NativeBarrier.h"
#include "agent/platform/Clocks.h"
#include "agent/platform/ProcessHandles.h"
#include "agent/platform/SystemInfo.h"
#include "agent/recording/ThreadInfo.h"
#include "agent/recording/ThreadRegistry.h"
#include "agent/state/AgentFlags.h"
#include "agent/state/JvmtiEnvironments.h"
#include "agent/state/Options.h"
#include "agent/state/VmState.h"
#include "agent/support/JniArrays.h"
#include "agent/support/JniStrings.h"
#include "agent/support/JvmtiMemory.h"
#include "agent/support/JvmtiUtils.h"
#include "agent/support/LoadedClasses.h"
#include "agent/support/Log.h"
#include "agent/support/NamedLocks.h"
#include "agent/support/Stopwatch.h"

namespace {

// Every JVMTI use in this file gets its environment here, so a call made before the main
// environment exists fails the assertion instead of dereferencing null.
jvmtiEnv& requireMainJvmti() {
  if (mainJvmti == nullptr) assertionFailed("assertion failed: value is NULL", "CoreNatives", __LINE__);
  return *mainJvmti;
}

// The first loaded class whose JVM signature ("Ljava/lang/Object;") is exactly `signature`, as a local
// reference; null when none is.
jclass findLoadedClassBySignature(JNIEnv* env, const YString& signature) {
  jvmtiEnv& jvmti = requireMainJvmti();
  LoadedClasses loaded(env, &jvmti);
  // A failed listing of loaded classes is reported through checkJvmtiError before any class is
  // looked at.
  checkJvmtiError(loaded.error(), "CoreNatives", __LINE__);
  for (jint i = 0; i < loaded.count(); i++) {
    JvmtiText classSignature;
    // A class whose signature cannot be read is skipped rather than treated as an error.
    if (jvmti.GetClassSignature(loaded[i], classSignature.out(), nullptr) == JVMTI_ERROR_NONE &&
        signature.equals(classSignature.get())) {
      // take hands the matching local reference to the caller. The classes not yet visited are
      // left to LoadedClasses.
      return loaded.take(i);
    }
    // Each non-matching reference is released at once, so a long list of classes does not pile up
    // local references.
    loaded.release(i);
  }
  return nullptr;
}

}  // namespace

extern "C" JNIEXPORT jlong JNICALL Java_com_brantel_runtime_Callback_getStatus(JNIEnv* env, jclass) {
  return runNative(env, __LINE__, [] { return jlong(profilingFlags.load()); });
}

extern "C" JNIEXPORT jlong JNICALL Java_com_brantel_runtime_Callback_getCapabilities(JNIEnv* env, jclass) {
  return runNative(env, __LINE__, [] { return jlong(agentFlags.load()); });
}

extern "C" JNIEXPORT jint JNICALL Java_com_brantel_runtime_Callback_getTelemetryPeriodMs(JNIEnv* env, jclass) {
  return runNative(env, __LINE__, [] { return jint(globalOptions().telemetryPeriodMs); });
}

extern "C" JNIEXPORT jlong JNICALL Java_com_brantel_runtime_Callback_getTotalExceptionsThrown(JNIEnv* env, jclass) {
  return runNative(env, __LINE__, [] { return jlong(totalExceptionsThrown.load()); });
}

extern "C" JNIEXPORT jlong JNICALL Java_com_brantel_runtime_Callback_getUptimeMs(JNIEnv* env, jclass) {
  return runNative(env, __LINE__, [] { return jlong(stopwatchElapsedMs(agentUptimeStopwatch())); });
}

extern "C" JNIEXPORT void JNICALL Java_com_brantel_runtime_Callback_correctUptimeMs(JNIEnv* env, jclass,
                                                                                    jlong etalonMs) {
  runNative(env, __LINE__, [&] {
    // Corrections happen under the same lock that getFrozenThreadsImpl holds while reading the
    // elapsed time. The held guard is passed to correctUptime along with the stopwatch.
    YCriticalSectionLock held(&ourLock(), "CoreNatives:correctUptimeMs");
    correctUptime(agentUptimeStopwatch(), held, etalonMs);
  });
}

extern "C" JNIEXPORT jlong JNICALL Java_com_brantel_runtime_Callback_getTimeNsForTracing(JNIEnv* env, jclass) {
  return runNative(env, __LINE__, [] { return jlong(getTimeNs()); });
}

extern "C" JNIEXPORT jlong JNICALL Java_com_brantel_runtime_Callback_getProcessCpuTimeNs(JNIEnv* env, jclass) {
  return runNative(env, __LINE__, [] { return jlong(getProcessCpuTimeNs(nullptr)); });
}

// [user plus kernel, kernel].
extern "C" JNIEXPORT jlongArray JNICALL Java_com_brantel_runtime_Callback_getProcessCpuTimeSplitNs(JNIEnv* env,
                                                                                                   jclass) {
  return runNative(env, __LINE__, [&] {
    YVector<int64_t> times;
    // Preset to -1, which is what Java sees in the second slot if the call leaves it unset.
    int64_t kernel = -1;
    // The total must be read before kernel is appended, since this call is what fills kernel.
    times.add(getProcessCpuTimeNs(&kernel));
    times.add(kernel);
    return toJavaLongArray(env, times);
  });
}

extern "C" JNIEXPORT jlong JNICALL Java_com_brantel_runtime_Callback_getSystemCpuTimeNs(JNIEnv* env, jclass) {
  return runNative(env, __LINE__, [] { return jlong(getSystemCpuTimeNs(nullptr)); });
}

extern "C" JNIEXPORT jlong JNICALL Java_com_brantel_runtime_Callback_getProcessMemoryUsage(JNIEnv* env, jclass) {
  return runNative(env, __LINE__, [] { return jlong(getProcessMemoryUsage()); });
}

extern "C" JNIEXPORT jlong JNICALL Java_com_brantel_runtime_Callback_getProcessPhysicalMemoryUsage(JNIEnv* env,
                                                                                                   jclass) {
  return runNative(env, __LINE__, [] { return jlong(getProcessPhysicalMemoryUsage()); });
}

// 0 when the handle names no process (any more).
extern "C" JNIEXPORT jint JNICALL Java_com_brantel_runtime_Callback_getProcessID(JNIEnv* env, jclass, jlong handle) {
  return runNative(env, __LINE__, [&] {
    // A zero handle fails an assertion instead of returning 0.
    if (handle == 0) assertionFailed("assertion failed", "CoreNatives", __LINE__);
    return jint(getProcessIdOfHandle(handle));
  });
}

// Errors are not checked: the phase of a JVM that cannot say stays 0.
extern "C" JNIEXPORT jint JNICALL Java_com_brantel_runtime_Callback_getPhase(JNIEnv* env, jclass) {
  return runNative(env, __LINE__, [] {
    // Preset to 0 so that an unchecked failure of GetPhase still returns a defined value.
    jvmtiPhase phase = jvmtiPhase(0);
    requireMainJvmti().GetPhase(&phase);
    return jint(phase);
  });
}

// The agent's own threads are neither traced nor sampled; a thread without a record is not one of them.
extern "C" JNIEXPORT jboolean JNICALL Java_com_brantel_runtime_Callback_shouldSkipThread(JNIEnv* env, jclass) {
  return runNative(env, __LINE__, [&] {
    // Called only for its assertion; the environment itself is not used.
    requireMainJvmti();
    const ThreadInfo* thread = getThreadRecord(env, nullptr);
    return jboolean(thread != nullptr && thread->ownThread);
  });
}

extern "C" JNIEXPORT jclass JNICALL Java_com_brantel_runtime_Callback_findLoadedClass(JNIEnv* env, jclass,
                                                                                      jstring signature) {
  return runNative(env, __LINE__, [&] { return findLoadedClassBySignature(env, jstringToYString(env, signature)); });
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_brantel_runtime_Callback_forceGarbageCollectionJvmti(JNIEnv* env,
                                                                                                    jclass) {
  return runNative(env, __LINE__, [] {
    // With the "_no_jvmti_gc" option set, no collection is forced and Java gets false.
    if (globalOptions().hasOption("_no_jvmti_gc")) return jboolean(JNI_FALSE);
    checkJvmtiError(requireMainJvmti().ForceGarbageCollection(), "CoreNatives", __LINE__);
    return jboolean(JNI_TRUE);
  });
}

// The Java side announces these; the agent has nothing to do for either.
extern "C" JNIEXPORT void JNICALL Java_com_brantel_runtime_Callback_onLoadNativeLibrary(JNIEnv*, jclass) {}
extern "C" JNIEXPORT void JNICALL Java_com_brantel_runtime_Callback_excludeThreadFromAsyncSampling(JNIEnv*, jclass) {}

extern "C" JNIEXPORT void JNICALL Java_com_brantel_runtime_Callback_messageToLogFile(JNIEnv* env, jclass,
                                                                                     jstring text) {
  runNative(env, __LINE__, [&] { logMessage(jstringToYString(env, text)); });
}

extern "C" JNIEXPORT void JNICALL Java_com_brantel_runtime_Callback_messageToStderr(JNIEnv* env, jclass, jstring text) {
  runNative(env, __LINE__, [&] { writeLogLine(stderr, jstringToYString(env, text)); });
}

extern "C" JNIEXPORT void JNICALL Java_com_brantel_runtime_Callback_messageToStdout(JNIEnv* env, jclass, jstring text) {
  runNative(env, __LINE__, [&] { writeLogLine(stdout, jstringToYString(env, text)); });
}

// After an uncaught exception the thread's traced stack is no longer what the agent last saw: its next
// traced entry sends the whole stack again.
extern "C" JNIEXPORT void JNICALL Java_com_brantel_runtime_Callback_onUncaughtException(JNIEnv* env, jclass) {
  runNative(env, __LINE__, [&] {
    // Thread records are touched only while CPU tracing runs.
    if (!cpuTracingRuns()) return;
    ThreadInfo* record = getThreadRecord(env, nullptr);
    if (record == nullptr) return;
    // Clears the pending line together with the synchronised flag, so the resend starts from a
    // clean state.
    record->pendingLine = 0;
    record->stackSynchronised = false;
  });
}

extern "C" JNIEXPORT jintArray JNICALL Java_com_brantel_runtime_Callback_getFrozenThreadsImpl(JNIEnv* env, jclass,
                                                                                              jlong ms) {
  return runNative(env, __LINE__, [&] {
    // Filled under the lock, but converted to a Java array only after the lock is released.
    YVector<int32_t> frozen;
    {
      YCriticalSectionLock held(&ourLock(), "CoreNatives:getFrozenThreadsImpl");
      // Any long may come from Java: a span beyond the range of the clock saturates.
      int64_t spanNs = 0;
      // ms × 1,000,000 can overflow: ms = 10^13 gives 10^19, beyond INT64_MAX, so the span becomes
      // INT64_MAX. A negative overflow gives INT64_MIN.
      if (__builtin_mul_overflow(int64_t(ms), int64_t(1000000), &spanNs)) spanNs = ms > 0 ? INT64_MAX : INT64_MIN;
      int64_t before = 0;
      // before is the uptime cutoff. With elapsed 5,000,000,000 ns and ms = 2000, before =
      // 3,000,000,000, and a checkpoint at 2,500,000,000 counts as frozen. An overflow saturates
      // away from the span's sign: a huge span gives INT64_MIN, so no thread qualifies.
      if (__builtin_sub_overflow(stopwatchElapsedNs(agentUptimeStopwatch()), spanNs, &before)) {
        before = spanNs > 0 ? INT64_MIN : INT64_MAX;
      }
      forEachLiveThread([&](ThreadInfo* thread) {
        // A thread is skipped when it has no checkpoint frame or no checkpoint time (values below
        // 1). It is also skipped when its checkpoint is not strictly older than the cutoff.
        if (thread->checkpointFrame < 1 || thread->checkpointUptimeNs < 1 || thread->checkpointUptimeNs >= before) {
          return;
        }
        // Each frozen thread adds four ints: sequence number, checkpoint frame, and the checkpoint
        // uptime's low and high 32 bits.
        frozen.add(int32_t(thread->sequenceNumber));
        frozen.add(thread->checkpointFrame);
        // The uptime is split through uint64_t. For 0x100000005 the low word is 5 and the high
        // word is 1, which the Java side can join again.
        frozen.add(int32_t(uint64_t(thread->checkpointUptimeNs)));
        frozen.add(int32_t(uint64_t(thread->checkpointUptimeNs) >> 32));
      });
    }
    return toJavaIntArray(env, frozen);
  });
}
