/*
 * Runs a named Java entry class's main on a new attached native thread, so tests can read that
 * thread's stack through JVMTI. The constructor resets Spinner and starts the worker. It takes the
 * thread object back through a promise, then polls Spinner.isSpinning for up to sixty seconds.
 * stop asks Spinner to stop and joins the worker, and the destructor calls stop before dropping
 * its global references. Each failure on the way is reported through ADD_FAILURE and ends the
 * constructor early.
 */
#include "tests/inprocess/SpinningThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "agent/state/JvmtiEnvironments.h"
#include "tests/inprocess/InProcessJvm.h"

namespace {

// A Java exception thrown here is a test failure, reported and cleared.
bool failedInJava(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionDescribe();
  ADD_FAILURE() << "Spinner threw";
  return true;
}

void callSpinner(JNIEnv* env, jclass spinner, const char* method) {
  env->CallStaticVoidMethod(spinner, env->GetStaticMethodID(spinner, method, "()V"));
  failedInJava(env);
}

// Runs on the attached thread: calls the entry's main, which returns once the loop is stopped.
void runEntry(JNIEnv* env, const std::string& entryClass) {
  const jclass entry = env->FindClass(entryClass.c_str());
  // FindClass leaves its exception pending; the worker describes it before it detaches.
  if (entry == nullptr) return;
  const jclass stringClass = env->FindClass("java/lang/String");
  // main takes a String array, so an empty one is passed.
  const jobjectArray arguments = env->NewObjectArray(0, stringClass, nullptr);
  env->CallStaticVoidMethod(entry, env->GetStaticMethodID(entry, "main", "([Ljava/lang/String;)V"), arguments);
}

}  // namespace

SpinningThread::SpinningThread(JNIEnv* env, const char* entryClass) : env(env) {
  const jclass found = env->FindClass("Spinner");
  if (found == nullptr) {
    env->ExceptionDescribe();
    ADD_FAILURE() << "class Spinner is not on the class path";
    return;
  }
  spinner = static_cast<jclass>(env->NewGlobalRef(found));
  env->DeleteLocalRef(found);
  callSpinner(env, spinner, "reset");

  // The worker sends back null if its attach failed, otherwise its thread object. It uses attached
  // only before self.get() below returns, so the reference capture outlives its use.
  std::promise<jobject> attached;
  std::future<jobject> self = attached.get_future();
  worker = std::thread([&attached, entry = std::string(entryClass)] {
    JNIEnv* own = nullptr;
    JavaVMAttachArgs arguments{JNI_VERSION_1_8, const_cast<char*>("spinner"), nullptr};
    if (inProcessJvm()->AttachCurrentThread(reinterpret_cast<void**>(&own), &arguments) != JNI_OK) {
      attached.set_value(nullptr);
      return;
    }
    jthread current = nullptr;
    mainJvmti->GetCurrentThread(&current);
    // A global reference, because this thread keeps using the object after the worker's local
    // frame is gone.
    attached.set_value(own->NewGlobalRef(current));
    own->DeleteLocalRef(current);
    runEntry(own, entry);
    if (own->ExceptionCheck()) own->ExceptionDescribe();
    inProcessJvm()->DetachCurrentThread();
  });
  threadObject = self.get();
  if (threadObject == nullptr) {
    ADD_FAILURE() << "the spinning thread could not attach";
    return;
  }
  const jmethodID isSpinning = env->GetStaticMethodID(spinner, "isSpinning", "()Z");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    // Ends on a Java exception, on the spin starting, or at the sixty-second deadline; otherwise
    // it checks again every millisecond.
    started = env->CallStaticBooleanMethod(spinner, isSpinning) == JNI_TRUE;
    if (failedInJava(env) || started || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!started) ADD_FAILURE() << entryClass << ".main did not reach Spinner.run's loop";
}

SpinningThread::~SpinningThread() {
  stop();
  if (threadObject != nullptr) env->DeleteGlobalRef(threadObject);
  if (spinner != nullptr) env->DeleteGlobalRef(spinner);
}

std::vector<jvmtiFrameInfo> SpinningThread::stack() const {
  // Takes at most 64 frames from the top. The resize trims the vector to the count filled, which
  // stays 0, giving an empty vector, if the call fails.
  std::vector<jvmtiFrameInfo> frames(64);
  jint count = 0;
  EXPECT_EQ(mainJvmti->GetStackTrace(threadObject, 0, jint(frames.size()), frames.data(), &count), JVMTI_ERROR_NONE);
  frames.resize(size_t(count));
  return frames;
}

void SpinningThread::stop() {
  // Stopping Spinner lets the entry's main return, so the worker can detach and the join can
  // finish.
  if (spinner != nullptr) callSpinner(env, spinner, "stop");
  if (worker.joinable()) worker.join();
}
