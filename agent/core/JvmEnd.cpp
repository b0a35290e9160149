/*
 * Recognises the thread that ends the JVM by putting a wrapper before each of the two calls that
 * end it. watchForTheJvmsEnd copies the JVM's invocation table with DestroyJavaVM pointed at
 * destroyEntry. Through a separate JVMTI environment it also hears NativeMethodBind, so that
 * halt0's binding is redirected to haltEntry. Each wrapper runs beforeTheEnd, sets the
 * thread-local flag that endsTheJvm reads, and then calls the JVM's own function. beforeTheEnd is
 * assigned before either wrapper is installed, since neither wrapper checks it for null.
 */
#include "agent/core/JvmEnd.h"

#include <jvmti.h>

#include <atomic>
#include <cstring>

#include "agent/state/VmState.h"
#include "agent/support/CallbackBarrier.h"
#include "agent/support/JvmtiMemory.h"
#include "agent/support/JvmtiUtils.h"
#include "agent/support/Log.h"

namespace {

using HaltFunction = void(JNICALL*)(JNIEnv*, jclass, jint);
using DestroyFunction = jint(JNICALL*)(JavaVM*);

constexpr const char* HALT_CLASS = "Ljava/lang/Shutdown;";
// The JVM binds halt0 under the agent's native prefix when the class was instrumented with its natives
// wrapped: the bound name ends with this.
constexpr const char* HALT_METHOD = "halt0";

// thread_local, so only the thread that entered an end is marked; every other thread reads false.
thread_local bool endingTheJvm = false;
void (*beforeTheEnd)(JNIEnv*) = nullptr;
// Stored on the thread that binds halt0 and loaded on the thread that halts, which may differ.
std::atomic<HaltFunction> originalHalt{nullptr};
// Non-null once the table is replaced; the check on it keeps a second call from wrapping
// destroyEntry around itself.
DestroyFunction originalDestroy = nullptr;
// The JVM's invocation table with DestroyJavaVM replaced; the JVM's own stays as it was.
JNIInvokeInterface_ invocationTable;
// The environment that hears of native bindings; it tags nothing.
jvmtiEnv* bindJvmti = nullptr;

void JNICALL haltEntry(JNIEnv* env, jclass klass, jint status) {
  beforeTheEnd(env);
  endingTheJvm = true;
  // halt0 does not return, so the flag is never reset on this path.
  originalHalt.load()(env, klass, status);
}

jint JNICALL destroyEntry(JavaVM* vm) {
  // A thread that is not attached yet (the launcher's) is attached as DestroyJavaVM attaches it, which
  // then goes on with it.
  JNIEnv* env = nullptr;
  JavaVMAttachArgs destroying{JNI_VERSION_1_2, const_cast<char*>("DestroyJavaVM"), nullptr};
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_2) == JNI_OK ||
      vm->AttachCurrentThread(reinterpret_cast<void**>(&env), &destroying) == JNI_OK) {
    beforeTheEnd(env);
  }
  endingTheJvm = true;
  const jint result = originalDestroy(vm);
  // Only a refused call returns with the JVM alive.
  endingTheJvm = false;
  return result;
}

bool isHalt(jvmtiEnv* jvmti, JNIEnv* env, jmethodID method) {
  JvmtiText name(jvmti);
  if (jvmti->GetMethodName(method, name.out(), nullptr, nullptr) != JVMTI_ERROR_NONE || name.get() == nullptr) {
    return false;
  }
  const size_t length = std::strlen(name.get());
  const size_t suffix = std::strlen(HALT_METHOD);
  // Suffix match, so both a plain "halt0" and one bound under the native prefix qualify; the class
  // check that follows rules out other methods whose names end the same way.
  if (length < suffix || std::strcmp(name.get() + length - suffix, HALT_METHOD) != 0) return false;
  jclass klass = nullptr;
  if (jvmti->GetMethodDeclaringClass(method, &klass) != JVMTI_ERROR_NONE || klass == nullptr) return false;
  JvmtiText signature(jvmti);
  const jvmtiError error = jvmti->GetClassSignature(klass, signature.out(), nullptr);
  // The local reference is released only when there is an env; the class is no longer needed once
  // its signature is read.
  if (env != nullptr) env->DeleteLocalRef(klass);
  return error == JVMTI_ERROR_NONE && signature.get() != nullptr && std::strcmp(signature.get(), HALT_CLASS) == 0;
}

void JNICALL nativeMethodBind(jvmtiEnv* jvmti, JNIEnv* env, jthread, jmethodID method, void* address,
                              void** newAddress) {
  runBarriered("JvmEnd", __LINE__, env, [&] {
    // A binding that already points at haltEntry must not be stored as the original, or haltEntry
    // would call itself.
    if (address == reinterpret_cast<void*>(&haltEntry) || !isHalt(jvmti, env, method)) return;
    originalHalt.store(reinterpret_cast<HaltFunction>(address));
    *newAddress = reinterpret_cast<void*>(&haltEntry);
  });
}

void watchForHalt() {
  // Only a failed GetEnv leaves bindJvmti null, which lets a later watchForTheJvmsEnd retry; a
  // failure in a later step keeps the environment and is only logged.
  if (javaVm->GetEnv(reinterpret_cast<void**>(&bindJvmti), JVMTI_VERSION_1_0) != JNI_OK || bindJvmti == nullptr) {
    bindJvmti = nullptr;
    logMessage("warning: exit: no environment that hears of halt0's binding");
    return;
  }
  jvmtiCapabilities capabilities{};
  capabilities.can_generate_native_method_bind_events = 1;
  // Each step runs only if the one before it succeeded, so the logged error is the first that
  // failed.
  jvmtiError error = bindJvmti->AddCapabilities(&capabilities);
  if (error == JVMTI_ERROR_NONE) {
    jvmtiEventCallbacks callbacks{};
    callbacks.NativeMethodBind = nativeMethodBind;
    error = bindJvmti->SetEventCallbacks(&callbacks, jint(sizeof(callbacks)));
  }
  if (error == JVMTI_ERROR_NONE) {
    error = bindJvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_NATIVE_METHOD_BIND, nullptr);
  }
  if (error != JVMTI_ERROR_NONE) {
    logMessage(YString("warning: exit: halt0's binding is not heard of: ") + jvmtiErrorText(bindJvmti, error));
  }
}

}  // namespace

void watchForTheJvmsEnd(JNIEnv* env, void (*beforeEnd)(JNIEnv*)) {
  runBarriered("JvmEnd", __LINE__, env, [&] {
    beforeTheEnd = beforeEnd;
    if (originalDestroy == nullptr) {
      invocationTable = *javaVm->functions;
      originalDestroy = invocationTable.DestroyJavaVM;
      invocationTable.DestroyJavaVM = destroyEntry;
      javaVm->functions = &invocationTable;
    }
    if (bindJvmti == nullptr) watchForHalt();
  });
}

// Read by the thread-end handling to tell the JVM's end from a thread ending only itself.
bool endsTheJvm() { return endingTheJvm; }
