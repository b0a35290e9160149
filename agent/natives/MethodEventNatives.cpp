// The natives that the tracing bodies of com.brantel.runtime.Callback reach on every instrumented call:
// method entry, exit and line. They decide quickly whether the call counts and, if so, append a record
// to the calling thread's event buffer, which is replayed into the call tree under "ourLock" later.

#include <jvmti.h>

#include <atomic>

#include "agent/capture/Clears.h"
#include "agent/db/DB.h"
#include "agent/natives/InstrumentationNatives.h"
#include "agent/natives/NativeBarrier.h"
#include "agent/platform/Clocks.h"
#include "agent/recording/AppendGuard.h"
#include "agent/recording/CallEndCoverage.h"
#include "agent/recording/MethodFilterFlags.h"
#include "agent/recording/MethodStore.h"
#include "agent/recording/ThreadEvents.h"
#include "agent/recording/ThreadInfo.h"
#include "agent/recording/ThreadRegistry.h"
#include "agent/recording/TracingReplay.h"
#include "agent/recording/YNodeTree.h"
#include "agent/state/AgentFlags.h"
#include "agent/state/JvmtiEnvironments.h"
#include "agent/state/VmState.h"
#include "agent/support/FatalError.h"
#include "agent/support/JniUtils.h"
#include "agent/support/JvmtiUtils.h"
#include "agent/support/Log.h"
#include "agent/support/NamedLocks.h"

namespace {

// The Java side keeps exclusions in a bit set of this many method ids; higher ids are not reported.
constexpr int32_t excludableMethodIds = 8000000;

// The answers of the entry: no record because tracing is off, and no record for another reason. Any
// other answer is the address of the calling thread's record, which the matching exit compares with its
// own record and never follows.
constexpr jlong tokenRefused = 0;
constexpr jlong tokenNoRecord = 1;

// CPU tracing runs, the JVM lives and is past its start.
bool tracingGateOpen() {
  if ((profilingFlags.load(std::memory_order_relaxed) & PROFILING_CPU_MODE_MASK) != PROFILING_CPU_TRACING) return false;
  return !vmDead.load(std::memory_order_acquire) && phaseUntilLive() == JVMTI_PHASE_LIVE;
}

// The clock of a traced method, the same one the replay charges it by.
int64_t tracingClockNs(ThreadInfo* thread, int32_t methodFlags) {
  return allMethodsWallTime || (methodFlags & methodWallTime) != 0 ? getTimeNs() : thread->cpuClock.readNs();
}

// The calling thread's record when it is traced: none for a thread the agent has not seen, nor for the
// agent's own threads.
ThreadInfo* tracedThread(JNIEnv* env) {
  ThreadInfo* thread = getThreadRecord(env, nullptr);
  return thread == nullptr || thread->ownThread ? nullptr : thread;
}

// A new tracing period forgets what the thread knew of its stack; true when the period is new to it.
bool followEpoch(ThreadInfo* thread, int32_t epoch) {
  if (thread->epochSeen == epoch) return false;
  thread->epochSeen = epoch;
  thread->stackSynchronised = false;
  return true;
}

// Without the JVM's exception events a call that an exception ends reports its exit from the handler
// around its method's body (CallEndCoverage.h); the thread's open calls are kept to close, in order,
// those whose ends no exit reported.
bool exceptionsUnseen() { return (agentFlags.load(std::memory_order_relaxed) & AGENT_NO_EXCEPTION_EVENTS) != 0; }

void tellCallEndsByHandlers() {
  static std::atomic<bool> told{false};
  if (told.load(std::memory_order_relaxed) || told.exchange(true)) return;
  logMessage("CPU tracing: no exception events from the JVM; calls that an exception ends are closed by "
             "handlers in the instrumented methods");
}

// The thread's open calls lost their order: its next entry records the stack whole.
void unsynchronise(ThreadInfo* thread) { thread->stackSynchronised = false; }

void putWide(uint32_t* words, int64_t value) {
  words[0] = uint32_t(uint64_t(value));
  words[1] = uint32_t(uint64_t(value) >> 32);
}

// The exit record of a call, at the time of its method's clock.
void appendExit(ThreadInfo* thread, int32_t methodId, int32_t epoch, const AppendGuard& appending) {
  uint32_t words[5] = {eventMethodExit, uint32_t(methodId), 0, 0, uint32_t(epoch)};
  putWide(words + 2, tracingClockNs(thread, getMethodFlags(methodId)));
  thread->appendEvent(words, 5, appending.replayLocks());
}

// Closes the open calls that the thread's stack no longer runs, each by an exit of its own; false when
// the stack is too deep to tell.
bool closeCallsOffStack(JNIEnv* env, ThreadInfo* thread, int32_t epoch, const AppendGuard& appending) {
  YVector<int32_t> traced;
  if (!getThreadNodeTree(thread)->readTracedMethods(env, traced) || traced.size == 0) return false;
  // The top traced frame is the entered call's own.
  thread->openTracedCalls.keepCallsOnStack(traced.data, traced.size - 1,
                                           [&](int32_t ended) { appendExit(thread, ended, epoch, appending); });
  return true;
}

// Tells the Java side that the adaptive filter excluded the method, so that its adaptive bodies skip it.
void reportExclusion(JNIEnv* env, jclass callback, int32_t methodId) {
  // Method ids stay valid across the redefinitions of the class that switch its bodies.
  static std::atomic<jmethodID> exclude{nullptr};
  jmethodID method = exclude.load(std::memory_order_acquire);
  if (method == nullptr) {
    method = env->GetStaticMethodID(callback, "excludeByAdaptiveTracing", "(I)V");
    if (method == nullptr) {
      env->ExceptionClear();  // NoSuchMethodError: the assertion says it
      assertionFailed("assertion failed: value is NULL", "Instrumentation", 1061);
    }
    exclude.store(method, std::memory_order_release);
  }
  callStaticVoidMethod(env, callback, method, jint(methodId));
  assertJni(env, "Instrumentation", 1064);
}

}  // namespace

extern "C" JNIEXPORT jlong JNICALL Java_com_brantel_runtime_Callback_bzpMethodEntry0(JNIEnv* env, jclass callback,
                                                                                     jint methodId) {
  return runNative(env, __LINE__, [&]() -> jlong {
    if (!tracingGateOpen()) return tokenRefused;
    const int32_t flags = getMethodFlags(methodId);
    if ((flags & methodAdaptiveExcluded) != 0) {
      if (methodId < excludableMethodIds) reportExclusion(env, callback, methodId);
      return tokenNoRecord;
    }
    ThreadInfo* thread = tracedThread(env);
    if (thread == nullptr) return tokenNoRecord;

    const bool withLines = isLineTracingEnabled();
    int32_t line = 0;
    if (withLines) {
      line = thread->pendingLine;
      thread->pendingLine = 0;
    }
    const int32_t epoch = tracingEpoch.load();
    if (followEpoch(thread, epoch)) thread->pendingLine = 0;
    const bool byHandlers = exceptionsUnseen();

    AppendGuard appending("Instrumentation:1119");
    if (byHandlers) {
      tellCallEndsByHandlers();
      OpenTracedCalls& open = thread->openTracedCalls;
      if (thread->stackSynchronised && open.needsCheck() && !closeCallsOffStack(env, thread, epoch, appending)) {
        unsynchronise(thread);
      }
      // Methods made traced since the thread's last whole read may have calls running that it left out
      // (after an attach, a loop that began before its class was instrumented). Read again where no call
      // entered since is open: every such call is then a caller of the entered one.
      if (thread->stackSynchronised && open.onlyCallsFound() &&
          thread->tracedWhileRunningSeen != tracedWhileRunningCount()) {
        unsynchronise(thread);
      }
      if (thread->stackSynchronised) open.enter(methodId, callsMayEndUnseen(methodId));
    }
    if (thread->stackSynchronised) {
      uint32_t words[6] = {eventMethodEntry, uint32_t(methodId), 0, 0, uint32_t(epoch), uint32_t(line)};
      putWide(words + 2, tracingClockNs(thread, flags));
      thread->appendEvent(words, 6, appending.replayLocks());
    } else {
      // The whole traced stack, this method at its top, with both clocks: the replay opens every call on
      // it by the clock of its frame.
      const int64_t wallNs = getTimeNs();
      const int64_t cpuNs = thread->cpuClock.readNs();
      YVector<OpenTracedCall> calls;
      if (byHandlers) thread->tracedWhileRunningSeen = tracedWhileRunningCount();
      const int32_t node = getThreadNodeTree(thread)->captureTracedStack(env, withLines, byHandlers ? &calls : nullptr);
      if (byHandlers) {
        // The entered call runs instrumented code; the calls below it may not.
        if (calls.size > 0) calls[calls.size - 1].mayEndUnseen = callsMayEndUnseen(methodId);
        thread->openTracedCalls.assign(calls);
      }
      uint32_t words[7] = {eventTracedStack, uint32_t(node), 0, 0, 0, 0, uint32_t(epoch)};
      putWide(words + 2, wallNs);
      putWide(words + 4, cpuNs);
      thread->appendEvent(words, 7, appending.replayLocks());
      thread->stackSynchronised = true;
    }
    // The Java side's line body stores the caller's line through this token, at the pending line.
    if (static_cast<void*>(&thread->pendingLine) != static_cast<void*>(thread)) {
      assertionFailed("assertion failed", "Instrumentation", __LINE__);
    }
    return reinterpret_cast<jlong>(thread);
  });
}

extern "C" JNIEXPORT void JNICALL Java_com_brantel_runtime_Callback_bzpMethodExit0(JNIEnv* env, jclass,
                                                                                   jint methodId, jlong token) {
  runNative(env, __LINE__, [&] {
    if (!tracingGateOpen()) return;
    ThreadInfo* thread = tracedThread(env);
    if (thread == nullptr) return;
    // The handler of a call that an exception ends marks its token; such handlers exist only where the
    // JVM gives no exception events, and elsewhere a marked token is as foreign as any other.
    const bool thrown = exceptionsUnseen() && (token & thrownExitMark) != 0;
    if (thrown) token &= ~jlong(thrownExitMark);
    // A token that is neither an answer without a record nor this thread's record was not given to this
    // thread's entry: stale or forged, its exit is not this thread's to record.
    if (token != tokenRefused && token != tokenNoRecord && token != reinterpret_cast<jlong>(thread)) return;
    thread->pendingLine = 0;
    const int32_t epoch = tracingEpoch.load();
    followEpoch(thread, epoch);

    const bool entered = token == reinterpret_cast<jlong>(thread);
    AppendGuard appending("Instrumentation:1193");
    if (thread->stackSynchronised && exceptionsUnseen() &&
        !thread->openTracedCalls.exit(methodId, entered, thrown,
                                      [&](int32_t ended) { appendExit(thread, ended, epoch, appending); })) {
      unsynchronise(thread);
    }
    if (!thread->stackSynchronised) return;
    appendExit(thread, methodId, epoch, appending);
  });
}

extern "C" JNIEXPORT void JNICALL Java_com_brantel_runtime_Callback_bzpMethodLine0(JNIEnv* env, jclass, jint line) {
  runNative(env, __LINE__, [&] {
    ThreadInfo* thread = tracedThread(env);
    if (thread != nullptr) thread->pendingLine = line;
  });
}
