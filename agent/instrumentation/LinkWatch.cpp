#include "agent/instrumentation/LinkWatch.h"

#include <jvmti.h>

#include "agent/instrumentation/Retransformation.h"
#include "agent/platform/Clocks.h"
#include "agent/recording/ClassSignature.h"
#include "agent/state/JvmtiEnvironments.h"
#include "agent/state/VmState.h"
#include "agent/support/CallbackBarrier.h"
#include "agent/support/JniUtils.h"
#include "agent/support/JvmtiUtils.h"
#include "agent/support/Log.h"
#include "agent/support/RawMonitorHold.h"
#include "agent/support/YVector.h"

namespace {

// The tags of `linkWatchJvmti`: a held class, and one that the class hook was given since by a replacement.
constexpr jlong heldTag = 1;
constexpr jlong replacedTag = 2;

constexpr int64_t nsPerMs = 1000000;
// How long a linking thread waits for its class's retransformation: far beyond what one takes, and a bound
// for the one case where it cannot end meanwhile. The JVM replaces a class in one replacement at a time,
// and another thread's replacement of the class, begun while it was not linked yet, may wait for the
// linking thread to finish linking it before that replacement's class hook tells of it.
constexpr int64_t linkingWaitMs = 5000;
// How long the watch waits for work before it looks whether the JVM is dying.
constexpr int64_t idleWaitMs = 1000;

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

// The linked classes that the watch retransforms next, under its monitor.
struct DueClasses {
  YVector<jclass> classes;  // global references
  // The watch's passes over them: a class added now is taken by pass `begun + 1`.
  int64_t begun = 0;
  int64_t ended = 0;
};

DueClasses& dueClasses() {
  // Never destroyed: a class may still be linked while the process exits.
  static DueClasses* const due = new DueClasses();
  return *due;
}

thread_local bool onWatchThread = false;

jlong tagOf(jclass klass) {
  jlong tag = 0;
  if (linkWatchJvmti == nullptr || linkWatchJvmti->GetTag(klass, &tag) != JVMTI_ERROR_NONE) return 0;
  return tag;
}

bool isPrepared(jclass klass) {
  jint status = 0;
  return mainJvmti->GetClassStatus(klass, &status) == JVMTI_ERROR_NONE && (status & JVMTI_CLASS_STATUS_PREPARED) != 0;
}

// Waits under the watch's monitor until the watch's pass `pass` has ended; false when the bound passed first.
bool awaitPass(const WatchHold& hold, int64_t pass) {
  const int64_t deadline = getMonotonicTimeNs() + linkingWaitMs * nsPerMs;
  while (dueClasses().ended < pass && !vmDead.load()) {
    const int64_t left = deadline - getMonotonicTimeNs();
    if (left <= 0) return false;
    hold.wait((left + nsPerMs - 1) / nsPerMs);
  }
  return true;
}

void retransformDue(JNIEnv* env, YVector<jclass>& due) {
  jvmtiError error = JVMTI_ERROR_NONE;
  if (retransformWhileClassesMayChange(env, due.size, due.data, "Class retransform", error) &&
      error != JVMTI_ERROR_NONE) {
    warnRetransformFailed(env);
    retransformOneByOne(env, due.data, due.size);
  }
}

// One pass of the watch over the classes due, or a wait for them.
void retransformDueClasses(JNIEnv* env) {
  YVector<jclass> due;
  {
    const WatchHold hold;
    DueClasses& waiting = dueClasses();
    if (waiting.classes.size == 0) {
      hold.wait(idleWaitMs);
      return;
    }
    due.addRange(waiting.classes.data, waiting.classes.size);
    waiting.classes.size = 0;
    waiting.begun++;
  }
  runBarriered("LinkWatch", __LINE__, env, [&] { retransformDue(env, due); });
  for (int32_t i = 0; i < due.size; i++) env->DeleteGlobalRef(due[i]);
  const WatchHold hold;
  dueClasses().ended++;
  hold.notifyAll();
}

}  // namespace

bool retransformOnceLinked(jclass klass) {
  const WatchHold hold;
  // Held already: its ClassPrepare event, still to come if the class is linked now, takes it.
  if (tagOf(klass) != 0) return true;
  checkJvmtiError(linkWatchJvmti->SetTag(klass, heldTag), "LinkWatch", __LINE__);
  // Linked since the caller looked: its event may have come before the tag.
  if (!isPrepared(klass)) return true;
  checkJvmtiError(linkWatchJvmti->SetTag(klass, 0), "LinkWatch", __LINE__);
  return false;
}

void logHeldCount(int32_t count) {
  if (count == 0) return;
  YString line("Classes not linked yet, retransformed once linked: ");
  line.appendLong(count);
  logMessage(line);
}

void onClassPrepared(JNIEnv* env, jclass klass) {
  // Looked at without the monitor first: nearly every class is not held.
  if (tagOf(klass) == 0) return;
  bool retransformed = true;
  {
    const WatchHold hold;
    const jlong tag = tagOf(klass);
    if (tag == 0) return;
    checkJvmtiError(linkWatchJvmti->SetTag(klass, 0), "LinkWatch", __LINE__);
    if (vmDead.load()) return;
    DueClasses& due = dueClasses();
    due.classes.add(static_cast<jclass>(env->NewGlobalRef(klass)));
    hold.notifyAll();
    // After a replacement that the hook saw, the watch's retransformation may wait for that one, and that
    // one for this thread: it goes on, as it does on the watch itself. The retransformation still follows,
    // in case that replacement failed.
    if (tag == replacedTag || onWatchThread) return;
    retransformed = awaitPass(hold, due.begun + 1);
  }
  if (retransformed) return;
  logMessage(YString("warning: class linked before its retransformation: ") + getClassSignature(klass, nullptr) +
             ": the calls that begin before it are not recorded");
}

void noteHeldClassReplaced(jclass klass) {
  if (tagOf(klass) == 0) return;
  const WatchHold hold;
  if (tagOf(klass) == heldTag) linkWatchJvmti->SetTag(klass, replacedTag);
}

void watchForLinkedClasses(JNIEnv* env) {
  onWatchThread = true;
  while (!vmDead.load()) {
    // The thread's own frame lives as long as the JVM: each pass gets a frame of its own.
    if (env->PushLocalFrame(64) != JNI_OK) {
      env->ExceptionClear();
      continue;
    }
    retransformDueClasses(env);
    env->PopLocalFrame(nullptr);
  }
  // A linking thread that still waits goes on.
  const WatchHold hold;
  hold.notifyAll();
}
