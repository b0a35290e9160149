#include <gtest/gtest.h>
#include <jni.h>

#include <jvmti.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/core/CollectionHold.h"
#include "agent/support/JvmtiUtils.h"
#include "tests/inprocess/InProcessJvm.h"

// The exit's hold on collections in a real JVM: while it is held, the collections that a thread asks for
// free nothing; once it is let go, or once the thread it was taken for has ended on its own, they free
// again. Its thread's JNI calls pass "-Xcheck:jni".

namespace {

using CollectionHoldTest = JvmTest;

// Whether the object that `watch` names is gone once System.gc() has been asked for up to `rounds` times,
// 10 ms apart: the hold's thread leaves its region only once it runs again, which on a loaded machine
// can take a while, and a collection asked for while the region is still held frees nothing.
bool collectedWithin(JNIEnv* env, jweak watch, int rounds) {
  const jclass system = env->FindClass("java/lang/System");
  const jmethodID gc = env->GetStaticMethodID(system, "gc", "()V");
  bool collected = false;
  for (int round = 0; round < rounds && !collected; round++) {
    env->CallStaticVoidMethod(system, gc);
    if (env->ExceptionCheck()) break;
    collected = env->IsSameObject(watch, nullptr) == JNI_TRUE;
    if (!collected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  env->DeleteLocalRef(system);
  return collected;
}

TEST_F(CollectionHoldTest, HeldCollectionsFreeNothingUntilTheHoldIsLetGo) {
  startCollectionHold(env);
  const jclass objectClass = env->FindClass("java/lang/Object");
  const jobject dropped = env->AllocObject(objectClass);
  const jweak watch = env->NewWeakGlobalRef(dropped);
  env->DeleteLocalRef(dropped);
  env->DeleteLocalRef(objectClass);

  ASSERT_TRUE(holdCollections(env, nullptr, nullptr));
  EXPECT_FALSE(holdCollections(env, nullptr, nullptr)) << "the hold is taken once";
  EXPECT_FALSE(collectedWithin(env, watch, 3)) << "a collection ran while they were held off";
  releaseCollections();
  EXPECT_TRUE(collectedWithin(env, watch, 12000)) << "no collection in 2 minutes once the hold was let go";
  env->DeleteWeakGlobalRef(watch);
}

std::atomic<int> mistakenHolds{0};
void countMistakenHold() { mistakenHolds++; }

// A weak reference to a new object that nothing keeps.
jweak droppedObject(JNIEnv* env) {
  const jclass objectClass = env->FindClass("java/lang/Object");
  const jobject dropped = env->AllocObject(objectClass);
  const jweak watch = env->NewWeakGlobalRef(dropped);
  env->DeleteLocalRef(dropped);
  env->DeleteLocalRef(objectClass);
  return watch;
}

// The hold taken for a thread that then ends as threads end (an attached thread that detaches runs
// Thread.exit()) was taken in error: it is let go without being told, its mistake is reported once, and
// it can be taken again for the JVM's end.
TEST_F(CollectionHoldTest, AHoldTakenForAThreadThatEndsOnItsOwnIsLetGoAndTakenAgainLater) {
  startCollectionHold(env);
  JavaVM* vm = inProcessJvm();
  std::atomic<jobject> ending{nullptr};
  std::atomic<bool> detach{false};
  std::thread living([&] {
    JNIEnv* threadEnv = nullptr;
    JavaVMAttachArgs args{JNI_VERSION_1_8, const_cast<char*>("ends on its own"), nullptr};
    if (vm->AttachCurrentThread(reinterpret_cast<void**>(&threadEnv), &args) != JNI_OK) return;
    jthread self = nullptr;
    mainJvmti->GetCurrentThread(&self);
    ending.store(threadEnv->NewGlobalRef(self));
    threadEnv->DeleteLocalRef(self);
    while (!detach.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    vm->DetachCurrentThread();
  });
  while (ending.load() == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const jweak held = droppedObject(env);
  ASSERT_TRUE(holdCollections(env, static_cast<jthread>(ending.load()), countMistakenHold));
  EXPECT_FALSE(collectedWithin(env, held, 3)) << "a collection ran while they were held off";
  detach.store(true);
  living.join();
  EXPECT_TRUE(collectedWithin(env, held, 12000)) << "the hold outlived its thread by 2 minutes";
  EXPECT_EQ(1, mistakenHolds.load());

  // Taken again, for a thread that lives on, it holds until let go.
  jthread self = nullptr;
  ASSERT_EQ(JVMTI_ERROR_NONE, mainJvmti->GetCurrentThread(&self));
  bool takenAgain = false;
  for (int round = 0; round < 12000 && !takenAgain; round++) {
    takenAgain = holdCollections(env, self, countMistakenHold);
    if (!takenAgain) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(takenAgain) << "the hold was not to be had again";
  const jweak heldAgain = droppedObject(env);
  EXPECT_FALSE(collectedWithin(env, heldAgain, 3)) << "a collection ran while they were held off again";
  releaseCollections();
  EXPECT_TRUE(collectedWithin(env, heldAgain, 12000));
  EXPECT_EQ(1, mistakenHolds.load());
  env->DeleteLocalRef(self);
  env->DeleteGlobalRef(ending.load());
  env->DeleteWeakGlobalRef(held);
  env->DeleteWeakGlobalRef(heldAgain);
}

}  // namespace
