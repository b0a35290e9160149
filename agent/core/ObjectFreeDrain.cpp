#include "agent/core/ObjectFreeDrain.h"

#include <jvmti.h>

#include <atomic>
#include <cstdint>

#include "agent/core/CollectionHold.h"
#include "agent/platform/Clocks.h"
#include "agent/recording/ThreadInfo.h"
#include "agent/state/JvmtiEnvironments.h"
#include "agent/state/VmState.h"
#include "agent/support/AgentThreadSleep.h"
#include "agent/support/CallbackBarrier.h"
#include "agent/support/JvmtiUtils.h"
#include "agent/support/Log.h"

namespace {

constexpr int64_t nsPerMs = 1000000;
// Once collections are held off and before the callbacks close: a lull this long between two of them ends
// the batch the service thread posts, and the exiting thread waits for one at most the limit.
constexpr int64_t lullNs = 10 * nsPerMs;
constexpr int64_t lullLimitNs = 1000 * nsPerMs;
// Closed callbacks return at once: a batch is left within moments. The service thread is awaited this long
// at most; without it known, the callbacks are awaited to be quiet this long.
constexpr int64_t leaveLimitNs = 2000 * nsPerMs;
constexpr int64_t quietNs = 20 * nsPerMs;
constexpr jlong rootTag = 1;
// The name that the JVM gives its service thread.
constexpr const char* SERVICE_THREAD = "Service Thread";

std::atomic<bool> exitBegun{false};
std::atomic<bool> closed{false};
std::atomic<uint64_t> callbacksRun{0};
// A global reference to the JVM's service thread once its first compile event named it.
std::atomic<jobject> serviceThread{nullptr};
// Whether the exit environment tagged the root that its walks stop at.
std::atomic<bool> rootTagged{false};

// Pauses (on a raw monitor, so the JVM sees the thread blocked) until no callback has run for `quiet`;
// whether they went quiet within `limit`.
bool awaitQuietCallbacks(int64_t quiet, int64_t limit) {
  const int64_t start = getMonotonicTimeNs();
  int64_t quietSince = start;
  uint64_t seen = callbacksRun.load();
  for (int64_t now = start; now - quietSince < quiet; now = getMonotonicTimeNs()) {
    if (callbacksRun.load() != seen) {
      seen = callbacksRun.load();
      quietSince = now;
    }
    if (now - start >= limit) return false;
    agentThreadSleep(1);
  }
  return true;
}

// The JVM posts the events of its compilers on its service thread, the thread that also posts frees. The
// first event is the only one asked for: it names that thread, or shows that another posts them.
void JNICALL compiledMethodLoad(jvmtiEnv* jvmti, jmethodID, jint, const void*, jint, const jvmtiAddrLocationMap*,
                                const void*) {
  JNIEnv* env = nullptr;
  if (javaVm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_2) != JNI_OK) env = nullptr;
  runBarriered("ObjectFreeDrain", __LINE__, env, [&] {
    jvmti->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_COMPILED_METHOD_LOAD, nullptr);
    jthread self = nullptr;
    if (env == nullptr || serviceThread.load() != nullptr || jvmti->GetCurrentThread(&self) != JVMTI_ERROR_NONE ||
        self == nullptr) {
      return;
    }
    YString name;
    YString groupName;
    bool daemon = false;
    if (readThreadInfo(env, self, name, groupName, daemon) && name.equals(SERVICE_THREAD)) {
      serviceThread.store(env->NewGlobalRef(self));
    }
    env->DeleteLocalRef(self);
  });
}

jint JNICALL stopAtTaggedRoot(jvmtiHeapReferenceKind, const jvmtiHeapReferenceInfo*, jlong, jlong, jlong, jlong*,
                              jlong*, jint, void*) {
  return JVMTI_VISIT_ABORT;
}

// Before any heap walk, at its safepoint, the JVM drops the dead tags of every environment that hears of
// frees, reports them to no callback of theirs, and marks none of them for cleaning. This walk reports only
// tagged objects, so that the JVM deoptimises no frame for it, and stops at the first: the agent's class,
// among the JNI global references, which the JVM reports after the threads' stacks and before it follows
// any reference. So it marks no object and leaves nothing to clear after it.
void walkToTaggedRoot() {
  if (!rootTagged.load()) return;
  jvmtiHeapCallbacks callbacks{};
  callbacks.heap_reference_callback = stopAtTaggedRoot;
  const jvmtiError error =
      exitJvmti->FollowReferences(JVMTI_HEAP_FILTER_UNTAGGED, nullptr, nullptr, &callbacks, nullptr);
  if (error != JVMTI_ERROR_NONE) {
    logMessage(YString("warning: exit: dead tags not dropped: ") + jvmtiErrorText(exitJvmti, error));
  }
}

// Pauses until the service thread is out of native code; whether it was seen so within the limit.
bool awaitOutOfNative(jobject thread) {
  const int64_t start = getMonotonicTimeNs();
  for (;;) {
    jint state = 0;
    if (exitJvmti->GetThreadState(thread, &state) != JVMTI_ERROR_NONE) return false;
    if ((state & JVMTI_THREAD_STATE_IN_NATIVE) == 0) return true;
    if (getMonotonicTimeNs() - start >= leaveLimitNs) return false;
    agentThreadSleep(1);
  }
}

// The hold was taken for a thread whose end was its own: frees are heard again, and the JVM's end will
// be protected when it comes. Runs on the hold's thread, once the ending thread is gone.
void reopenAfterMistakenHold() {
  reopenFreeWatchedTags();
  closed.store(false);
  exitBegun.store(false);
}

void keepFreesOut(JNIEnv* env, jthread ending) {
  // Without the hold the steps below still take the batches of the collections so far out of the way.
  const bool held = holdCollections(env, ending, reopenAfterMistakenHold);
  if (!held) logMessage("warning: exit: collections not held off; the JVM's death may meet a batch of frees");
  // The frees of the collections before the program's end still count, as the JVM's flush would have
  // reported them: the batch they make is awaited before the walk drops whatever is left unreported.
  if (!awaitQuietCallbacks(lullNs, lullLimitNs)) logMessage("exit: ObjectFree callbacks ran on past the lull's limit");
  closed.store(true);
  walkToTaggedRoot();
  const jobject thread = serviceThread.load();
  if (thread == nullptr) {
    // Only the batch under way at the walk can still run, and its callbacks return at once.
    awaitQuietCallbacks(quietNs, leaveLimitNs);
    logMessage("exit: the JVM's service thread was not seen; its last batch of frees was given a moment");
  } else if (!awaitOutOfNative(thread)) {
    logMessage("warning: exit: the JVM's service thread stayed in native code");
  }
  walkToTaggedRoot();
  if (held) {
    logMessage("exit: critical region held and dead tags dropped: no batch of frees can meet the JVM's death "
               "while no collection runs");
  }
}

}  // namespace

void watchForServiceThread(JNIEnv* env) {
  runBarriered("ObjectFreeDrain", __LINE__, env, [&] {
    if (exitJvmti == nullptr) return;
    rootTagged.store(exitJvmti->SetTag(coreClass, rootTag) == JVMTI_ERROR_NONE);
    jvmtiCapabilities capabilities{};
    capabilities.can_generate_compiled_method_load_events = 1;
    jvmtiEventCallbacks callbacks{};
    callbacks.CompiledMethodLoad = compiledMethodLoad;
    jvmtiError error = exitJvmti->AddCapabilities(&capabilities);
    if (error == JVMTI_ERROR_NONE) {
      setEventCallbacks(exitJvmti, callbacks);
      error = exitJvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_COMPILED_METHOD_LOAD, nullptr);
    }
    if (error != JVMTI_ERROR_NONE) {
      logMessage(YString("exit: the JVM's service thread is not watched for: ") + jvmtiErrorText(exitJvmti, error));
    }
  });
}

void keepFreesOutOfTheExit(JNIEnv* env, jthread ending) {
  runBarriered("ObjectFreeDrain", __LINE__, env, [&] {
    if (exitBegun.exchange(true)) return;
    if (closeFreeWatchedTags()) keepFreesOut(env, ending);
  });
}

void drainObjectFreeEvents(JNIEnv* env) {
  runBarriered("ObjectFreeDrain", __LINE__, env, [&] {
    closed.store(true);
    if (closeFreeWatchedTags()) logMessage("exit: ObjectFree events drained");
  });
}

bool objectFreeHeard() {
  callbacksRun.fetch_add(1, std::memory_order_relaxed);
  return !closed.load(std::memory_order_relaxed);
}
