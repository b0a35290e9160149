#include "agent/instrumentation/LoaderVisibility.h"

#include <jvmti.h>

#include "agent/core/JvmtiEnvironments.h"
#include "agent/recording/ClassSignature.h"
#include "agent/support/JvmtiUtils.h"
#include "agent/support/Log.h"
#include "agent/support/RepeatedWarning.h"
#include "agent/support/YString.h"

namespace {

constexpr jlong seesAgentClasses = 1;
constexpr jlong blindToAgentClasses = 2;

// A loader's loadClass may define classes of its own, whose hook calls come back here.
thread_local bool asking = false;

bool inLivePhase() {
  jvmtiPhase phase = JVMTI_PHASE_DEAD;
  return mainJvmti != nullptr && mainJvmti->GetPhase(&phase) == JVMTI_ERROR_NONE && phase == JVMTI_PHASE_LIVE;
}

// Loads the Callback class through `loader`: it sees the agent's Java side when the answer is the class
// that the boot loader defined. Whatever the loader throws is cleared and means no; `why` then names it.
bool loadsAgentCallback(JNIEnv* env, jobject loader, YString& why) {
  static const jmethodID loadClass = [&] {
    jclass classLoader = env->FindClass("java/lang/ClassLoader");
    const jmethodID method =
        classLoader == nullptr ? nullptr : env->GetMethodID(classLoader, "loadClass", "(Ljava/lang/String;)Ljava/lang/Class;");
    if (classLoader != nullptr) env->DeleteLocalRef(classLoader);
    return method;
  }();
  if (env->ExceptionCheck() || loadClass == nullptr) {
    env->ExceptionClear();
    why = "ClassLoader.loadClass is not found";
    return false;
  }
  jstring name = env->NewStringUTF("com.brantel.runtime.Callback");
  if (name == nullptr) {
    env->ExceptionClear();
    why = "no memory";
    return false;
  }
  jobject found = env->CallObjectMethod(loader, loadClass, name);
  env->DeleteLocalRef(name);
  if (jthrowable thrown = env->ExceptionOccurred()) {
    env->ExceptionClear();
    jclass thrownClass = env->GetObjectClass(thrown);
    why = YString("its loadClass threw ") +
          (thrownClass != nullptr ? getClassSignature(thrownClass, nullptr) : YString("?"));
    if (thrownClass != nullptr) env->DeleteLocalRef(thrownClass);
    env->DeleteLocalRef(thrown);
    return false;
  }
  if (found == nullptr) {
    why = "its loadClass returned null";
    return false;
  }
  jobject definer = nullptr;
  const bool boot = mainJvmti->GetClassLoader(static_cast<jclass>(found), &definer) == JVMTI_ERROR_NONE &&
                    definer == nullptr;
  if (definer != nullptr) env->DeleteLocalRef(definer);
  env->DeleteLocalRef(found);
  if (!boot) why = "it does not load the agent's classes from the boot class path";
  return boot;
}

// A program may make loaders without end, such as one per reflective accessor of an isolated class.
RepeatedWarning blindLoaders("warning: classes of a class loader ");

void logBlindLoader(JNIEnv* env, jobject loader, const YString& why) {
  if (!blindLoaders.count()) return;
  jclass loaderClass = env->GetObjectClass(loader);
  const YString name = loaderClass != nullptr ? getClassSignature(loaderClass, nullptr) : YString("?");
  if (loaderClass != nullptr) env->DeleteLocalRef(loaderClass);
  logMessage(YString("warning: classes of a class loader of ") + name + " are not instrumented: " + why);
}

}  // namespace

bool loaderSeesAgentClasses(JNIEnv* env, jobject loader, bool mayAsk) {
  if (loader == nullptr || loaderJvmti == nullptr || !inLivePhase()) return true;
  jlong tag = 0;
  if (loaderJvmti->GetTag(loader, &tag) != JVMTI_ERROR_NONE) return false;
  if (tag != 0) return tag == seesAgentClasses;
  if (!mayAsk || asking || env->ExceptionCheck()) return false;
  asking = true;
  YString why;
  const bool sees = loadsAgentCallback(env, loader, why);
  asking = false;
  loaderJvmti->SetTag(loader, sees ? seesAgentClasses : blindToAgentClasses);
  if (!sees) logBlindLoader(env, loader, why);
  return sees;
}

void askLoadersOfLoadedClasses(JNIEnv* env) {
  jint count = 0;
  jclass* classes = nullptr;
  if (mainJvmti->GetLoadedClasses(&count, &classes) != JVMTI_ERROR_NONE) return;
  for (jint i = 0; i < count; i++) {
    jobject loader = nullptr;
    if (mainJvmti->GetClassLoader(classes[i], &loader) == JVMTI_ERROR_NONE && loader != nullptr) {
      loaderSeesAgentClasses(env, loader, true);
      env->DeleteLocalRef(loader);
    }
    env->DeleteLocalRef(classes[i]);
  }
  jvmtiDeallocate(classes);
}
