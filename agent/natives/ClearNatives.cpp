/*
 * The natives that empty recorded data or start a new generation: each returns at once without a
 * database, otherwise does its work under "ourLock" inside runNative, and sends its profiler
 * message only after that lock is released. The four clears share one template that takes the
 * clear as a lambda and hands it the held guard.
 */
#include "agent/natives/ClearNatives.h"

#include "agent/capture/Clears.h"
#include "agent/capture/ExceptionClear.h"
#include "agent/db/Generations.h"
#include "agent/natives/NativeBarrier.h"
#include "agent/natives/ProbeNatives.h"
#include "agent/natives/ProfilerMessage.h"
#include "agent/support/JniStrings.h"
#include "agent/support/NamedLocks.h"

namespace {

// Runs the clear under "ourLock", then announces it once the lock is released, also when there was
// nothing to clear.
template <class Clear>
void clearAndReport(JNIEnv* env, int32_t line, const char* message, Clear clear) {
  if (refuseWithoutDatabase(env)) return;
  runNative(env, line, [&] {
    {
      YCriticalSectionLock held(&ourLock(), "CoreNatives:clear");
      // The clear gets the guard itself, which each clear function takes as its first argument.
      clear(held);
    }
    profilerMessage(env, YString(message), YString());
  });
}

}  // namespace

extern "C" JNIEXPORT void JNICALL Java_com_brantel_runtime_Callback_clearAllocationData(JNIEnv* env, jclass) {
  clearAndReport(env, __LINE__, "Allocation data cleared",
                 [](const YCriticalSectionLock& held) { clearAllocationData(held); });
}

// The events of probes in mode Auto belong to CPU profiling: they go with its data.
extern "C" JNIEXPORT void JNICALL Java_com_brantel_runtime_Callback_clearCpuData(JNIEnv* env, jclass) {
  clearAndReport(env, __LINE__, "CPU profiling data cleared", [](const YCriticalSectionLock& held) {
    clearCpuProfilingData(held);
    clearAutoProbeEvents();
  });
}

extern "C" JNIEXPORT void JNICALL Java_com_brantel_runtime_Callback_clearExceptions(JNIEnv* env, jclass) {
  clearAndReport(env, __LINE__, "Exceptions cleared",
                 [](const YCriticalSectionLock& held) { clearExceptionStatistics(held); });
}

extern "C" JNIEXPORT void JNICALL Java_com_brantel_runtime_Callback_clearMonitorData(JNIEnv* env, jclass) {
  clearAndReport(env, __LINE__, "Monitor data cleared",
                 [](const YCriticalSectionLock& held) { resetMonitorData(held); });
}

extern "C" JNIEXPORT void JNICALL Java_com_brantel_runtime_Callback_advanceGeneration(JNIEnv* env, jclass,
                                                                                      jstring description) {
  if (refuseWithoutDatabase(env)) return;
  runNative(env, __LINE__, [&] {
    // The Java string is converted before the lock is taken, so this JNI call never runs while
    // "ourLock" is held.
    const YString text = jstringToYString(env, description);
    int32_t generation;
    {
      YCriticalSectionLock held(&ourLock(), "CoreNatives:advanceGeneration");
      startGeneration(held, env, text.data);
      // Read under the same lock as the start, so the number is the generation this call began and
      // not one begun by another thread meanwhile.
      generation = getCurrentGeneration();
    }
    // With generation 3 and the text "after login", the detail reads "#3: after login".
    YString detail("#");
    detail.appendLong(generation);
    detail.append(": ");
    detail.append(text);
    profilerMessage(env, YString("Generation advanced"), detail);
  });
}
