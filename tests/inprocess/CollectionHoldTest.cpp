#include <gtest/gtest.h>
#include <jni.h>

#include <chrono>
#include <thread>

#include "agent/core/CollectionHold.h"
#include "tests/inprocess/InProcessJvm.h"

// The exit's hold on collections in a real JVM: while it is held, the collections that a thread asks for
// free nothing; once it is let go, they free again. Its thread's JNI calls pass "-Xcheck:jni".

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

  ASSERT_TRUE(holdCollections());
  EXPECT_FALSE(holdCollections()) << "the hold is taken once";
  EXPECT_FALSE(collectedWithin(env, watch, 3)) << "a collection ran while they were held off";
  releaseCollections();
  EXPECT_TRUE(collectedWithin(env, watch, 12000)) << "no collection in 2 minutes once the hold was let go";
  env->DeleteWeakGlobalRef(watch);
}

}  // namespace
