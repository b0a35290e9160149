#include "agent/core/CollectionHold.h"

#include <jvmti.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "agent/platform/Clocks.h"
#include "agent/support/CallbackBarrier.h"
#include "agent/support/JniUtils.h"
#include "agent/support/JvmtiUtils.h"
#include "agent/support/Log.h"
#include "agent/support/RawMonitorHold.h"

namespace {

constexpr const char* HOLD_THREAD = "BZPAgent-CollectionHold";
constexpr int64_t nsPerMs = 1000000;
// The thread enters its region within moments of being asked; the exit waits this long at most.
constexpr int64_t takeLimitMs = 5000;
// The JVM's death follows within moments, unless another agent holds the exiting thread up on the way:
// the program's threads that wait for a collection go on after this long in any case.
constexpr int64_t holdLimitMs = 10000;
// How long the thread waits for a request at a time: it is the JVM's death that ends the wait.
constexpr int64_t idleRoundMs = 1000;
// While it holds, the thread looks this often whether the thread whose end took the hold lives on.
constexpr int64_t watchRoundMs = 5;
// Once the JVM has died, the hold lasts until the heap is captured, which allocates nothing from the heap;
// this long at most, the last resort should something else at the JVM's death wait for a collection.
constexpr int64_t exitWorkLimitMs = 60000;

enum class Stage { waiting, asked, held, released };

// Made before the thread starts; `stage` is changed under it.
jrawMonitorID monitor = nullptr;
Stage stage = Stage::waiting;
// Once the JVM has died (holdThroughExitWork), when the hold is let go at the latest; changed under the
// monitor.
int64_t letGoByNs = INT64_MAX;
bool exitWorkBegun = false;
// The environment that hears of the JVM's collections, null when it does not; how many have started, and
// how many had when the hold was taken (changed under the monitor).
jvmtiEnv* collectionsJvmti = nullptr;
std::atomic<uint64_t> collectionsStarted{0};
uint64_t startedBeforeHold = 0;
// A global reference to the thread whose end asked for the hold, and what to call should it live on.
jobject endingThread = nullptr;
void (*onMistakenHold)() = nullptr;

// Waits on the entered monitor until `stage` leaves `from` or the deadline passes; a wait that fails
// otherwise than by an interrupt ends it rather than spinning on it.
void awaitStageChange(const RawMonitorHold& hold, Stage from, int64_t deadlineNs) {
  for (int64_t now = getMonotonicTimeNs(); stage == from && now < deadlineNs; now = getMonotonicTimeNs()) {
    const jvmtiError error = hold.wait((deadlineNs - now + nsPerMs - 1) / nsPerMs);
    if (error != JVMTI_ERROR_NONE && error != JVMTI_ERROR_INTERRUPT) return;
  }
}

// The bytes of the calling thread's name: the array behind java.lang.Thread.name, found through the
// thread's own class and its name's, so that no class is looked up by name. Null, with no exception left
// pending, when a field is missing.
jarray nameBytes(JNIEnv* env) {
  jthread self = nullptr;
  if (mainJvmti->GetCurrentThread(&self) != JVMTI_ERROR_NONE || self == nullptr) return nullptr;
  jclass threadClass = env->GetObjectClass(self);
  const jfieldID nameField = env->GetFieldID(threadClass, "name", "Ljava/lang/String;");
  jobject name = nameField == nullptr ? nullptr : env->GetObjectField(self, nameField);
  jclass stringClass = name == nullptr ? nullptr : env->GetObjectClass(name);
  const jfieldID valueField = stringClass == nullptr ? nullptr : env->GetFieldID(stringClass, "value", "[B");
  const jobject bytes = valueField == nullptr ? nullptr : env->GetObjectField(name, valueField);
  if (env->ExceptionCheck()) env->ExceptionClear();
  for (jobject local : {jobject(self), jobject(threadClass), name, jobject(stringClass)}) {
    if (local != nullptr) env->DeleteLocalRef(local);
  }
  return static_cast<jarray>(bytes);
}

// Whether the JVM tells the thread as ended: one whose end the JVM posts at its own end never is, before
// the JVM's death lets the hold go.
bool endedAsThreadsEnd(jobject thread) {
  jint state = 0;
  return thread != nullptr && mainJvmti->GetThreadState(thread, &state) == JVMTI_ERROR_NONE &&
         (state & JVMTI_THREAD_STATE_TERMINATED) != 0;
}

// Holds (stage held) until let go, the limit, or the ending thread is seen ended: whether the last. Until
// the JVM's death the limit counts from the take, then from the death. The entered monitor is waited on
// between the looks.
bool holdUntilLetGo(const RawMonitorHold& hold) {
  const int64_t limit = getMonotonicTimeNs() + holdLimitMs * nsPerMs;
  for (;;) {
    const int64_t deadline = exitWorkBegun ? letGoByNs : limit;
    const int64_t now = getMonotonicTimeNs();
    if (stage != Stage::held || now >= deadline) return false;
    awaitStageChange(hold, Stage::held, std::min(deadline, now + watchRoundMs * nsPerMs));
    if (stage == Stage::held && endedAsThreadsEnd(endingThread)) return true;
  }
}

// Uses only memory, as the JVM allows there.
void JNICALL collectionStart(jvmtiEnv*) { collectionsStarted.fetch_add(1, std::memory_order_relaxed); }

// An environment of its own hears of the JVM's collections, so that the log can say whether any ran while
// the hold was in place: a collector that pins the objects of critical regions rather than wait for them
// collects all the same.
void watchCollections(JNIEnv* env) {
  jvmtiCapabilities capabilities{};
  capabilities.can_generate_garbage_collection_events = 1;
  jvmtiEventCallbacks callbacks{};
  callbacks.GarbageCollectionStart = collectionStart;
  JavaVM* vm = nullptr;
  jvmtiError error = JVMTI_ERROR_NOT_AVAILABLE;
  if (env->GetJavaVM(&vm) == JNI_OK &&
      vm->GetEnv(reinterpret_cast<void**>(&collectionsJvmti), JVMTI_VERSION_1_0) == JNI_OK &&
      collectionsJvmti != nullptr) {
    error = collectionsJvmti->AddCapabilities(&capabilities);
    if (error == JVMTI_ERROR_NONE) error = collectionsJvmti->SetEventCallbacks(&callbacks, jint(sizeof(callbacks)));
    if (error == JVMTI_ERROR_NONE) {
      error = collectionsJvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_GARBAGE_COLLECTION_START, nullptr);
    }
  }
  if (error != JVMTI_ERROR_NONE) {
    collectionsJvmti = nullptr;
    logMessage("exit: the JVM's collections are not heard of; the log cannot say whether any ran while held off");
  }
}

void JNICALL holdThread(jvmtiEnv*, JNIEnv* env, void*) {
  runBarriered("CollectionHold", __LINE__, env, [env] {
    const jarray bytes = nameBytes(env);
    for (;;) {
      {
        const RawMonitorHold hold(mainJvmti, monitor);
        while (stage == Stage::waiting) {
          const jvmtiError error = hold.wait(idleRoundMs);
          if (error != JVMTI_ERROR_NONE && error != JVMTI_ERROR_INTERRUPT) return;
        }
        if (stage != Stage::asked) return;
        if (bytes == nullptr) {
          stage = Stage::released;
          hold.notifyAll();
          return;
        }
      }
      // From here to the release the thread calls nothing but the raw monitor's functions and the ending
      // thread's state.
      void* region = env->GetPrimitiveArrayCritical(bytes, nullptr);
      bool overran = false;
      bool cutShort = false;
      bool mistaken = false;
      jobject stale = nullptr;
      {
        const RawMonitorHold hold(mainJvmti, monitor);
        if (stage == Stage::asked) {
          stage = region != nullptr ? Stage::held : Stage::released;
          startedBeforeHold = collectionsStarted.load();
          hold.notifyAll();
        }
        mistaken = holdUntilLetGo(hold);
        overran = !mistaken && stage == Stage::held;
        cutShort = overran && exitWorkBegun;
        if (mistaken) {
          stale = endingThread;
          endingThread = nullptr;
        } else {
          stage = Stage::released;
        }
      }
      if (region != nullptr) env->ReleasePrimitiveArrayCritical(bytes, region, JNI_ABORT);
      if (cutShort) {
        logMessage("warning: exit: collections let go past the limit, before the heap was captured");
      } else if (overran) {
        logMessage("warning: exit: collections held off past the limit; let go before the JVM's death");
      }
      if (!mistaken) return;
      logMessage("warning: exit: the thread whose end held off collections lived on; let go, and kept for the "
                 "JVM's end");
      env->DeleteGlobalRef(stale);
      // The exit's state is made whole again before the hold can be asked for anew.
      if (onMistakenHold != nullptr) onMistakenHold();
      const RawMonitorHold hold(mainJvmti, monitor);
      if (stage != Stage::held) return;
      stage = Stage::waiting;
    }
  });
}

}  // namespace

void startCollectionHold(JNIEnv* env) {
  bool started = false;
  runBarriered("CollectionHold", __LINE__, env, [&] {
    if (mainJvmti->CreateRawMonitor("BZPAgent collection hold", &monitor) != JVMTI_ERROR_NONE) {
      monitor = nullptr;
      logMessage("warning: exit: no monitor for holding off collections");
      return;
    }
    watchCollections(env);
    jthread thread = createJavaThread(env, HOLD_THREAD);
    const jvmtiError error = mainJvmti->RunAgentThread(thread, holdThread, nullptr, JVMTI_THREAD_NORM_PRIORITY);
    env->DeleteLocalRef(thread);
    started = error == JVMTI_ERROR_NONE;
    if (!started) {
      logMessage(YString("warning: exit: no thread for holding off collections: ") + jvmtiErrorText(mainJvmti, error));
    }
  });
  // Without the thread the exit is answered at once.
  if (!started) releaseCollections();
}

bool holdCollections(JNIEnv* env, jthread ending, void (*mistaken)()) {
  const RawMonitorHold hold(mainJvmti, monitor);
  if (!hold.held() || stage != Stage::waiting) return false;
  endingThread = ending != nullptr ? env->NewGlobalRef(ending) : nullptr;
  onMistakenHold = mistaken;
  stage = Stage::asked;
  hold.notifyAll();
  awaitStageChange(hold, Stage::asked, getMonotonicTimeNs() + takeLimitMs * nsPerMs);
  return stage == Stage::held;
}

void holdThroughExitWork() {
  const RawMonitorHold hold(mainJvmti, monitor);
  if (!hold.held()) return;
  letGoByNs = getMonotonicTimeNs() + exitWorkLimitMs * nsPerMs;
  exitWorkBegun = true;
  hold.notifyAll();
}

void releaseCollections() {
  uint64_t ran = 0;
  {
    const RawMonitorHold hold(mainJvmti, monitor);
    if (!hold.held() || stage == Stage::released) return;
    const bool held = stage == Stage::held;
    stage = Stage::released;
    hold.notifyAll();
    if (!held || collectionsJvmti == nullptr) return;
    ran = collectionsStarted.load() - startedBeforeHold;
  }
  // What the JVM told of its collections while the region was held, whatever its collector.
  if (ran == 0) {
    logMessage("exit: no collection ran from the program's end until the heap was captured (the JVM told of none "
               "while the exit was in its critical region)");
    return;
  }
  YString line("exit: collections not held off: ");
  line.appendLong(int64_t(ran));
  line.append(" ran while the exit was in a JNI critical region (the collector does not wait for one); the heap "
              "captured is what they left");
  logMessage(line);
}
