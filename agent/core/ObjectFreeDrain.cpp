#include "agent/core/ObjectFreeDrain.h"

#include <jvmti.h>

#include <atomic>
#include <cstdint>

#include "agent/platform/Clocks.h"
#include "agent/state/JvmtiEnvironments.h"
#include "agent/support/AgentThreadSleep.h"
#include "agent/support/CallbackBarrier.h"
#include "agent/support/JvmtiUtils.h"
#include "agent/support/Log.h"

namespace {

constexpr int64_t nsPerMs = 1000000;
// A batch of frees whose callbacks return at once is over well within this quiet time; the callbacks
// are awaited at most the limit.
constexpr int64_t quietNs = 20 * nsPerMs;
constexpr int64_t quietLimitNs = 2000 * nsPerMs;
// Before the exit's flush the callbacks still do their work: a lull this long between two of them ends
// the batch the service thread posts, and the exiting thread waits for one at most the limit.
constexpr int64_t lullNs = 10 * nsPerMs;
constexpr int64_t lullLimitNs = 1000 * nsPerMs;

std::atomic<bool> drainStarted{false};
std::atomic<bool> closed{false};
std::atomic<uint64_t> callbacksRun{0};

jint JNICALL stopAtFirstRoot(jvmtiHeapReferenceKind, const jvmtiHeapReferenceInfo*, jlong, jlong, jlong, jlong*, jlong*,
                             jint, void*) {
  return JVMTI_VISIT_ABORT;
}

// Before any heap walk the JVM drops the dead tags of every environment, hands them to the walking one
// (heapSnapshotJvmti, which hears of no frees) and leaves none for its service thread to post. A walk from
// the roots that stops at the first root it is shown marks no object and costs next to nothing; a walk from
// a given object, however short, has the JVM clear the marks of the whole heap after it (half a second on a
// heap of 2*10^7 objects).
bool dropDeadTags() {
  if (heapSnapshotJvmti == nullptr) return false;
  jvmtiHeapCallbacks callbacks{};
  callbacks.heap_reference_callback = stopAtFirstRoot;
  const jvmtiError error = heapSnapshotJvmti->FollowReferences(0, nullptr, nullptr, &callbacks, nullptr);
  if (error != JVMTI_ERROR_NONE) {
    logMessage(YString("warning: exit: dead tags not dropped: ") + jvmtiErrorText(heapSnapshotJvmti, error));
  }
  return error == JVMTI_ERROR_NONE;
}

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

void drain() {
  logMessage("exit: draining ObjectFree events");
  closed.store(true);
  dropDeadTags();
  if (!awaitQuietCallbacks(quietNs, quietLimitNs))
    logMessage("warning: exit: ObjectFree callbacks still running; switching them off");
  for (jvmtiEnv* jvmti : {classLoadingJvmti, objectMapJvmti, numberedObjectJvmti}) {
    if (jvmti == nullptr) continue;
    const jvmtiError error = jvmti->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_OBJECT_FREE, nullptr);
    if (error != JVMTI_ERROR_NONE)
      logMessage(YString("warning: exit: ObjectFree not switched off: ") + jvmtiErrorText(jvmti, error));
  }
  logMessage("exit: ObjectFree events drained");
}

}  // namespace

void drainObjectFreeEvents(JNIEnv* env) {
  runBarriered("ObjectFreeDrain", __LINE__, env, [&] {
    if (freeWatchedTagsExist() && !drainStarted.exchange(true)) drain();
  });
}

void awaitObjectFreeLull() {
  if (!freeWatchedTagsExist() || drainStarted.load()) return;
  if (!awaitQuietCallbacks(lullNs, lullLimitNs)) logMessage("exit: ObjectFree callbacks ran on past the lull's limit");
}

bool objectFreeHeard() {
  callbacksRun.fetch_add(1, std::memory_order_relaxed);
  return !closed.load(std::memory_order_relaxed);
}
