#include "agent/instrumentation/LinkWatch.h"

#include <jvmti.h>

#include <algorithm>

#include "agent/instrumentation/Retransformation.h"
#include "agent/platform/Clocks.h"
#include "agent/state/JvmtiEnvironments.h"
#include "agent/state/VmState.h"
#include "agent/support/CallbackBarrier.h"
#include "agent/support/JniUtils.h"
#include "agent/support/RawMonitorHold.h"
#include "agent/support/YVector.h"

namespace {

constexpr int64_t nsPerMs = 1000000;
// How soon the waiting classes are looked at again, the pause growing while none was linked.
constexpr int64_t firstPauseMs = 10;
constexpr int64_t longestPauseMs = 1000;

jrawMonitorID watchMonitor() {
  static const jrawMonitorID monitor = [] {
    jrawMonitorID made = nullptr;
    return mainJvmti->CreateRawMonitor("BZPAgent link watch", &made) == JVMTI_ERROR_NONE ? made : nullptr;
  }();
  return monitor;
}

class WatchHold : public RawMonitorHold {
 public:
  WatchHold() : RawMonitorHold(mainJvmti, watchMonitor()) {}
};

// Under the watch's monitor.
struct AwaitingLink {
  YVector<jweak> classes;
  int64_t nextLookNs = 0;
  int64_t pauseMs = firstPauseMs;
};

AwaitingLink& awaitingLink() {
  // Never destroyed: a class may still be handed over while the process exits.
  static AwaitingLink* const waiting = new AwaitingLink();
  return *waiting;
}

// Takes the waiting classes that the program has linked into `linked` (local references); those that are
// gone or whose linking failed are forgotten.
void takeLinked(JNIEnv* env, YVector<jclass>& linked) {
  const WatchHold hold;
  AwaitingLink& waiting = awaitingLink();
  int32_t kept = 0;
  for (int32_t i = 0; i < waiting.classes.size; i++) {
    const jweak weak = waiting.classes[i];
    const jclass klass = static_cast<jclass>(env->NewLocalRef(weak));
    if (klass != nullptr && retransformWouldLink(env, klass) && !hasFailedInitialization(klass)) {
      waiting.classes[kept++] = weak;
      env->DeleteLocalRef(klass);
      continue;
    }
    env->DeleteWeakGlobalRef(weak);
    if (klass == nullptr) continue;
    if (hasFailedInitialization(klass)) {
      env->DeleteLocalRef(klass);
    } else {
      linked.add(klass);
    }
  }
  waiting.classes.size = kept;
  waiting.pauseMs = linked.size > 0 ? firstPauseMs : std::min(waiting.pauseMs * 2, longestPauseMs);
  waiting.nextLookNs = getMonotonicTimeNs() + waiting.pauseMs * nsPerMs;
}

// Waits until the classes are due to be looked at, or a while when none wait.
void waitForWork() {
  const WatchHold hold;
  const AwaitingLink& waiting = awaitingLink();
  int64_t wait = longestPauseMs;
  if (waiting.classes.size > 0) {
    wait = std::max<int64_t>(0, (waiting.nextLookNs - getMonotonicTimeNs() + nsPerMs - 1) / nsPerMs);
  }
  if (wait > 0) hold.wait(wait);
}

void retransformLinked(JNIEnv* env) {
  YVector<jclass> linked;
  takeLinked(env, linked);
  if (linked.size > 0) {
    jvmtiError error = JVMTI_ERROR_NONE;
    if (retransformWhileClassesMayChange(env, linked.size, linked.data, "Class retransform", error) &&
        error != JVMTI_ERROR_NONE) {
      warnRetransformFailed(env);
      retransformOneByOne(env, linked.data, linked.size);
    }
  }
  for (int32_t i = 0; i < linked.size; i++) env->DeleteLocalRef(linked[i]);
}

}  // namespace

void retransformOnceLinked(JNIEnv* env, jclass klass) {
  const WatchHold hold;
  AwaitingLink& waiting = awaitingLink();
  waiting.classes.add(env->NewWeakGlobalRef(klass));
  waiting.pauseMs = firstPauseMs;
  waiting.nextLookNs = getMonotonicTimeNs();
  hold.notifyAll();
}

void watchForLinkedClasses(JNIEnv* env) {
  while (!vmDead.load()) {
    waitForWork();
    if (vmDead.load()) return;
    // The thread's own frame lives as long as the JVM: each pass gets a frame of its own.
    if (env->PushLocalFrame(64) != JNI_OK) {
      env->ExceptionClear();
      continue;
    }
    runBarriered("LinkWatch", __LINE__, env, [env] { retransformLinked(env); });
    env->PopLocalFrame(nullptr);
  }
}
