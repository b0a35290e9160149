#include "agent/core/ObjectFreeDrain.h"

#include <jvmti.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "agent/core/AgentLifecycle.h"
#include "agent/core/AgentLoad.h"
#include "agent/core/JvmtiEnvironments.h"
#include "agent/platform/Clocks.h"
#include "agent/support/CallbackBarrier.h"
#include "agent/support/JvmtiUtils.h"
#include "agent/support/Log.h"

namespace {

constexpr int64_t nsPerMs = 1000000;
// The service thread is awaited while frees keep arriving, and at most this long in all.
constexpr int64_t quietLimitNs = 5000 * nsPerMs;
constexpr int64_t arrivalLimitNs = 60000 * nsPerMs;
// How long the held service thread waits to be let go, and the drain for it to leave the callback.
constexpr int64_t holdLimitNs = 60000 * nsPerMs;
constexpr int64_t leaveLimitNs = 5000 * nsPerMs;
constexpr jlong sentinelTag = 1;

// Where the drain and the held thread are; changed under `monitor`.
enum Stage : int { idle, awaiting, held, released, abandoned };

std::atomic<bool> drainStarted{false};
std::atomic<uint64_t> objectFreeEvents{0};
std::atomic<int> stage{idle};
// Set by the held thread as the last thing before it returns to the JVM.
std::atomic<bool> heldThreadLeft{false};
jrawMonitorID monitor = nullptr;
// A global reference to the held thread, handed from it to the drain under `monitor`.
jobject heldThread = nullptr;

// Waits on the entered monitor until notified or `deadlineNs` passes (1 ms at least).
void waitOnMonitor(int64_t deadlineNs) {
  const int64_t leftMs = (deadlineNs - getMonotonicTimeNs() + nsPerMs - 1) / nsPerMs;
  mainJvmti->RawMonitorWait(monitor, std::max<int64_t>(1, leftMs));
}

// A global reference to the calling thread, null when the JVM gives none.
jobject currentThreadReference(jvmtiEnv* jvmti) {
  jthread self = nullptr;
  JNIEnv* env = nullptr;
  if (jvmti->GetCurrentThread(&self) != JVMTI_ERROR_NONE || self == nullptr) return nullptr;
  if (javaVm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_2) != JNI_OK || env == nullptr) return nullptr;
  jobject global = env->NewGlobalRef(self);
  env->DeleteLocalRef(self);
  return global;
}

// The sentinel died: the thread that posts it (the JVM's service thread, which posts every environment's
// frees in turn) has finished the agent's environments and is held here until the drain lets it go.
void JNICALL sentinelFreed(jvmtiEnv* jvmti, jlong tag) {
  if (tag != sentinelTag) return;
  runBarriered("ObjectFreeDrain", __LINE__, nullptr, [&] {
    if (mainJvmti->RawMonitorEnter(monitor) != JVMTI_ERROR_NONE) return;
    if (stage.load() == awaiting) {
      heldThread = currentThreadReference(jvmti);
      stage.store(held);
      mainJvmti->RawMonitorNotifyAll(monitor);
      const int64_t deadline = getMonotonicTimeNs() + holdLimitNs;
      while (stage.load() == held && getMonotonicTimeNs() < deadline) waitOnMonitor(deadline);
      if (stage.load() == held) stage.store(abandoned);
    }
    mainJvmti->RawMonitorExit(monitor);
  });
  heldThreadLeft.store(true);
}

// A further environment, the last in the JVM's list, whose only tag is the sentinel; null when the JVM
// refuses it.
jvmtiEnv* makeSentinelEnvironment() {
  jvmtiEnv* jvmti = nullptr;
  if (javaVm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_0) != JNI_OK || jvmti == nullptr) return nullptr;
  jvmtiCapabilities capabilities{};
  capabilities.can_tag_objects = 1;
  capabilities.can_generate_object_free_events = 1;
  jvmtiEventCallbacks callbacks{};
  callbacks.ObjectFree = sentinelFreed;
  if (jvmti->AddCapabilities(&capabilities) != JVMTI_ERROR_NONE ||
      jvmti->SetEventCallbacks(&callbacks, jint(sizeof(callbacks))) != JVMTI_ERROR_NONE ||
      jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_OBJECT_FREE, nullptr) != JVMTI_ERROR_NONE) {
    // It has no tags, so letting it go flushes nothing.
    jvmti->DisposeEnvironment();
    return nullptr;
  }
  return jvmti;
}

// Tags the sentinel, which Core made at its start so that nothing is allocated now, lets it go and collects
// it; whether the collector freed it, which makes the JVM post its free.
bool collectSentinel(JNIEnv* env, jvmtiEnv* sentinelJvmti) {
  const jfieldID field = env->GetStaticFieldID(coreClass, "exitSentinel", "Ljava/lang/Object;");
  jobject sentinel = field == nullptr ? nullptr : env->GetStaticObjectField(coreClass, field);
  if (sentinel == nullptr) {
    env->ExceptionClear();
    return false;
  }
  env->SetStaticObjectField(coreClass, field, nullptr);
  jweak watch = env->NewWeakGlobalRef(sentinel);
  const bool tagged = sentinelJvmti->SetTag(sentinel, sentinelTag) == JVMTI_ERROR_NONE;
  env->DeleteLocalRef(sentinel);
  bool collected = false;
  if (tagged && watch != nullptr && mainJvmti->ForceGarbageCollection() == JVMTI_ERROR_NONE) {
    collected = env->IsSameObject(watch, nullptr) == JNI_TRUE;
  }
  if (watch != nullptr) env->DeleteWeakGlobalRef(watch);
  return collected;
}

// Waits (monitor entered) for the sentinel's poster while frees keep arriving; whether it is held.
bool awaitHeldThread() {
  const int64_t start = getMonotonicTimeNs();
  int64_t lastProgress = start;
  uint64_t eventsSeen = objectFreeEvents.load();
  while (stage.load() == awaiting) {
    const int64_t now = getMonotonicTimeNs();
    if (objectFreeEvents.load() != eventsSeen) {
      eventsSeen = objectFreeEvents.load();
      lastProgress = now;
    }
    if (now - lastProgress >= quietLimitNs || now - start >= arrivalLimitNs) {
      stage.store(abandoned);
      return false;
    }
    waitOnMonitor(now + 50 * nsPerMs);
  }
  return stage.load() == held;
}

// Waits until the let-go thread has returned to the JVM: out of the callback and out of native code, past
// the one place where it could still stop for a safepoint with the sentinel's events in hand.
void awaitLeaving(JNIEnv* env, jobject thread) {
  const int64_t deadline = getMonotonicTimeNs() + leaveLimitNs;
  mainJvmti->RawMonitorEnter(monitor);
  for (;;) {
    jint state = 0;
    if (heldThreadLeft.load() && (thread == nullptr || mainJvmti->GetThreadState(thread, &state) != JVMTI_ERROR_NONE ||
                                  (state & JVMTI_THREAD_STATE_IN_NATIVE) == 0)) {
      break;
    }
    if (getMonotonicTimeNs() >= deadline) {
      logMessage("warning: exit: the service thread has not left the agent's ObjectFree callback");
      break;
    }
    waitOnMonitor(getMonotonicTimeNs() + nsPerMs);
  }
  mainJvmti->RawMonitorExit(monitor);
  if (thread != nullptr) env->DeleteGlobalRef(thread);
}

void drain(JNIEnv* env) {
  logMessage("exit: draining ObjectFree events");
  if (mainJvmti->CreateRawMonitor("BZPAgent ObjectFree drain", &monitor) != JVMTI_ERROR_NONE) return;
  jvmtiEnv* sentinelJvmti = makeSentinelEnvironment();
  if (sentinelJvmti == nullptr) {
    logMessage("warning: exit: no environment for the ObjectFree drain; ObjectFree stays on");
    return;
  }
  stage.store(awaiting);
  if (!collectSentinel(env, sentinelJvmti)) {
    stage.store(abandoned);
    logMessage("warning: exit: the collector kept the drain's sentinel; ObjectFree stays on");
    return;
  }
  mainJvmti->RawMonitorEnter(monitor);
  const bool isHeld = awaitHeldThread();
  mainJvmti->RawMonitorExit(monitor);
  if (!isHeld) {
    logMessage("warning: exit: the JVM did not report the drain's sentinel; ObjectFree stays on");
    return;
  }
  // Nobody else posts these environments' frees now: each flush delivers what the JVM has found on this
  // thread, then the events stop.
  for (jvmtiEnv* jvmti : {classLoadingJvmti, objectMapJvmti, numberedObjectJvmti}) {
    if (jvmti == nullptr) continue;
    const jvmtiError error = jvmti->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_OBJECT_FREE, nullptr);
    if (error != JVMTI_ERROR_NONE)
      logMessage(YString("warning: exit: ObjectFree not switched off: ") + jvmtiErrorText(jvmti, error));
  }
  mainJvmti->RawMonitorEnter(monitor);
  jobject thread = heldThread;
  heldThread = nullptr;
  stage.store(released);
  mainJvmti->RawMonitorNotifyAll(monitor);
  mainJvmti->RawMonitorExit(monitor);
  awaitLeaving(env, thread);
  logMessage("exit: ObjectFree events drained");
}

// The JDK's internal interface of java.lang, which holds its own shutdown hooks: the exiting thread runs
// them one after the other once the program's hooks have ended. JDKs without it report frees during the
// collection itself and have no flush at their death to meet.
constexpr const char* sharedSecretsClass = "jdk/internal/access/SharedSecrets";
constexpr const char* javaLangAccessClass = "jdk/internal/access/JavaLangAccess";
// The JDK takes the first slots; the last ones run last.
constexpr jint firstSlot = 3;
constexpr jint lastSlot = 9;

// Puts `hook` among the JDK's shutdown hooks, in the last free slot: it then runs last, on the exiting
// thread, and neither the program nor a probe sees a registration or a thread. JNI reaches the JDK's
// internal classes whatever the modules export.
bool addSystemShutdownHook(JNIEnv* env, jobject hook) {
  jclass secrets = env->FindClass(sharedSecretsClass);
  jclass access = secrets == nullptr ? nullptr : env->FindClass(javaLangAccessClass);
  const YString getter = YString("()L") + javaLangAccessClass + ";";
  const jmethodID get = access == nullptr ? nullptr : env->GetStaticMethodID(secrets, "getJavaLangAccess", getter.data);
  const jmethodID add =
      get == nullptr ? nullptr : env->GetMethodID(access, "registerShutdownHook", "(IZLjava/lang/Runnable;)V");
  jobject langAccess = add == nullptr ? nullptr : env->CallStaticObjectMethod(secrets, get);
  env->ExceptionClear();
  bool added = false;
  for (jint slot = lastSlot; langAccess != nullptr && !added && slot >= firstSlot; slot--) {
    // A taken slot, or an exit already under way, is an exception.
    env->CallVoidMethod(langAccess, add, slot, JNI_FALSE, hook);
    added = env->ExceptionCheck() == JNI_FALSE;
    env->ExceptionClear();
  }
  for (jobject local : {langAccess, jobject(access), jobject(secrets)}) {
    if (local != nullptr) env->DeleteLocalRef(local);
  }
  return added;
}

// Core.prepareForExit, the native of the shutdown hook: the drain, once, when some environment that reports
// frees has tagged an object. A failure is logged; nothing reaches the hook.
void JNICALL prepareForExit(JNIEnv* env, jclass) {
  runBarriered("ObjectFreeDrain", __LINE__, env, [&] {
    if (freeWatchedTagsExist() && !vmDead.load() && !drainStarted.exchange(true)) drain(env);
  });
}

}  // namespace

void installExitPreparation(JNIEnv* env) {
  static const JNINativeMethod natives[] = {
      {const_cast<char*>("prepareForExit"), const_cast<char*>("()V"), reinterpret_cast<void*>(prepareForExit)}};
  jclass hookClass = env->FindClass("com/brantel/runtime/Core$ExitPreparation");
  const jmethodID make = hookClass == nullptr ? nullptr : env->GetMethodID(hookClass, "<init>", "()V");
  jobject hook = make == nullptr ? nullptr : env->NewObject(hookClass, make);
  if (hook == nullptr || env->RegisterNatives(coreClass, natives, 1) != JNI_OK) {
    env->ExceptionClear();
    logMessage("error: exit: the Java side has no exit preparation");
  } else if (addSystemShutdownHook(env, hook)) {
    logMessage("exit: prepared among the JDK's shutdown hooks");
  } else {
    logMessage("warning: exit: no shutdown hook: the JVM's exit may meet ObjectFree events");
  }
  if (hook != nullptr) env->DeleteLocalRef(hook);
  if (hookClass != nullptr) env->DeleteLocalRef(hookClass);
}

void noteObjectFreeEvent() { objectFreeEvents.fetch_add(1, std::memory_order_relaxed); }
