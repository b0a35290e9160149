#include "agent/instrumentation/LateClassBatch.h"

#include <jvmti.h>

#include <algorithm>

#include "agent/instrumentation/LoaderVerdicts.h"
#include "agent/instrumentation/Retransformation.h"
#include "agent/platform/Clocks.h"
#include "agent/probes/ProbeSelection.h"
#include "agent/recording/ClassSignature.h"
#include "agent/state/AgentFlags.h"
#include "agent/support/JniUtils.h"

namespace {

constexpr int64_t nsPerMs = 1000000;
// The pause after a batch is this many times the time it stopped the program, within the bounds below:
// batches stop a program that keeps making loaders for about a fiftieth of its time at most.
constexpr int64_t batchTimeShare = 50;
constexpr int64_t shortestBatchPauseNs = 100 * nsPerMs;
constexpr int64_t longestBatchPauseNs = 1000 * nsPerMs;
// How long a waiting flush looks again for the loader-question thread's batch to end.
constexpr int64_t inFlightLookMs = 10;

// Under the loaders' monitor.
struct WaitingClasses {
  YVector<jweak> classes;
  // When the next batch may begin.
  int64_t nextBatchNs = 0;
  // Batches taken off the list and not retransformed yet.
  int32_t inFlight = 0;
};

WaitingClasses& waitingClasses() {
  // Never destroyed: the loader-question thread may still run while the process exits.
  static WaitingClasses* const waiting = new WaitingClasses();
  return *waiting;
}

// Whether nothing runs whose records depend on instrumented code: no CPU mode (sampling included, for
// the probes its Auto mode wakes) and no allocation recording.
bool nothingRecords() {
  return (profilingFlags.load() & (PROFILING_CPU_MODE_MASK | PROFILING_ALLOCATION_MODE_MASK)) == 0;
}

// Takes the waiting classes as local references into `into`; those collected meanwhile are forgotten, and
// so are those whose initialization failed while they waited, which the JVM would refuse with their batch.
// Under the loaders' monitor.
void takeWaiting(JNIEnv* env, WaitingClasses& waiting, YVector<jclass>& into) {
  for (int32_t i = 0; i < waiting.classes.size; i++) {
    const jclass klass = static_cast<jclass>(env->NewLocalRef(waiting.classes[i]));
    env->DeleteWeakGlobalRef(waiting.classes[i]);
    if (klass == nullptr) continue;
    if (hasFailedInitialization(klass)) {
      env->DeleteLocalRef(klass);
      continue;
    }
    into.add(klass);
  }
  waiting.classes.size = 0;
}

// One call for all the classes; when the JVM refuses it, each on its own, the refused ones named. The next
// batch may begin once the program ran for the share of this one's time.
void retransformBatch(JNIEnv* env, YVector<jclass>& classes) {
  const int64_t start = getMonotonicTimeNs();
  jvmtiError error = JVMTI_ERROR_NONE;
  if (retransformWhileClassesMayChange(classes.size, classes.data, "Class retransform", error) &&
      error != JVMTI_ERROR_NONE) {
    warnRetransformFailed(env);
    retransformOneByOne(env, classes.data, classes.size);
  }
  const int64_t end = getMonotonicTimeNs();
  const LoaderMonitorHold hold;
  waitingClasses().nextBatchNs =
      end + std::clamp((end - start) * batchTimeShare, shortestBatchPauseNs, longestBatchPauseNs);
}

// A batch taken off the waiting list (the caller counted it in `inFlight`), retransformed; whatever ends it, its
// references go and a flush waiting for it is told.
class TakenBatch {
 public:
  explicit TakenBatch(JNIEnv* env) : env(env) {}
  ~TakenBatch() {
    for (int32_t i = 0; i < classes.size; i++) env->DeleteLocalRef(classes[i]);
    if (!taken) return;
    const LoaderMonitorHold hold;
    waitingClasses().inFlight--;
    hold.notifyAll();
  }
  TakenBatch(const TakenBatch&) = delete;
  TakenBatch& operator=(const TakenBatch&) = delete;

  JNIEnv* const env;
  YVector<jclass> classes;  // local references
  bool taken = false;
};

// Whether a probe may weave the class: its callbacks record whether or not a recording mode runs.
bool probeMayWeave(jclass klass) { return probeMayWeaveClass(getClassSignature(klass, "?")); }

}  // namespace

void retransformLateClasses(JNIEnv* env, YVector<jclass>& classes) {
  TakenBatch batch(env);
  const bool waitAllowed = nothingRecords();
  YVector<jweak> toWait;
  for (int32_t i = 0; i < classes.size; i++) {
    if (waitAllowed && !probeMayWeave(classes[i])) {
      toWait.add(env->NewWeakGlobalRef(classes[i]));
    } else {
      batch.classes.add(static_cast<jclass>(env->NewLocalRef(classes[i])));
    }
  }
  {
    const LoaderMonitorHold hold;
    WaitingClasses& waiting = waitingClasses();
    waiting.classes.addAll(toWait);
    // A batch that goes anyway takes the waiting classes along.
    const bool due = getMonotonicTimeNs() >= waiting.nextBatchNs || !nothingRecords();
    if (batch.classes.size > 0 || due) takeWaiting(env, waiting, batch.classes);
    if (batch.classes.size == 0) return;
    waiting.inFlight++;
    batch.taken = true;
  }
  retransformBatch(env, batch.classes);
}

int64_t lateClassesDueInMs(int64_t idle) {
  const LoaderMonitorHold hold;
  const WaitingClasses& waiting = waitingClasses();
  if (waiting.classes.size == 0) return idle;
  const int64_t left = waiting.nextBatchNs - getMonotonicTimeNs();
  return std::min(idle, std::max<int64_t>(0, (left + nsPerMs - 1) / nsPerMs));
}

void retransformLateClassesNow(JNIEnv* env) {
  TakenBatch batch(env);
  {
    const LoaderMonitorHold hold;
    WaitingClasses& waiting = waitingClasses();
    while (waiting.inFlight > 0) hold.wait(inFlightLookMs);
    takeWaiting(env, waiting, batch.classes);
    if (batch.classes.size == 0) return;
    waiting.inFlight++;
    batch.taken = true;
  }
  retransformBatch(env, batch.classes);
}
