/*
 * Tests LoadedClasses and JvmtiMemory as guards that give back what a JVMTI listing handed out.
 * The fixture copies the real JNI function table and builds a JVMTI table in which DeleteLocalRef
 * and Deallocate count their calls and forward to the real environment, and a few listing calls
 * simply forward. Every other entry of the JVMTI table is null. Each walk ends by throwing, and
 * the counters then show how many references and blocks went back.
 */
#include <gtest/gtest.h>
#include <jni.h>
#include <jvmti.h>

#include <stdexcept>

#include "agent/support/JvmtiMemory.h"
#include "agent/support/JvmtiUtils.h"
#include "agent/support/LoadedClasses.h"
#include "tests/inprocess/InProcessJvm.h"

// The guard of a JVMTI class listing, with the JVM's real listings seen through counting wrappers of the
// JNI and JVMTI function tables: whichever way a walk ends, the array and every reference it did not hand
// over go back.

namespace {

// Table entries are plain C functions with no context, so they reach the real environments and the
// counters through globals that SetUp resets.
JNIEnv* realEnv = nullptr;
jvmtiEnv* realJvmti = nullptr;
int deletedReferences = 0;
int deallocations = 0;

void JNICALL countedDeleteLocalRef(JNIEnv*, jobject reference) {
  deletedReferences++;
  realEnv->DeleteLocalRef(reference);
}
jint JNICALL forwardedEnsureLocalCapacity(JNIEnv*, jint capacity) { return realEnv->EnsureLocalCapacity(capacity); }
jvmtiError JNICALL forwardedGetLoadedClasses(jvmtiEnv*, jint* count, jclass** classes) {
  return realJvmti->GetLoadedClasses(count, classes);
}
jvmtiError JNICALL forwardedGetSystemProperties(jvmtiEnv*, jint* count, char*** names) {
  return realJvmti->GetSystemProperties(count, names);
}
jvmtiError JNICALL countedDeallocate(jvmtiEnv*, unsigned char* memory) {
  deallocations++;
  return realJvmti->Deallocate(memory);
}

class LoadedClassesGuard : public JvmTest {
 protected:
  void SetUp() override {
    JvmTest::SetUp();
    realEnv = env;
    realJvmti = mainJvmti;
    deletedReferences = 0;
    deallocations = 0;
    // A full copy of the real table, so every JNI call not replaced here still works.
    jniFunctions = *env->functions;
    jniFunctions.DeleteLocalRef = countedDeleteLocalRef;
    jniFunctions.EnsureLocalCapacity = forwardedEnsureLocalCapacity;
    countingEnv.functions = &jniFunctions;
    // The JVMTI table starts zeroed, so only the entries set here, or by a test, may be called.
    jvmtiFunctions.GetLoadedClasses = forwardedGetLoadedClasses;
    jvmtiFunctions.GetSystemProperties = forwardedGetSystemProperties;
    jvmtiFunctions.Deallocate = countedDeallocate;
    countingJvmti.functions = &jvmtiFunctions;
  }

  JNINativeInterface_ jniFunctions{};
  JNIEnv countingEnv{};
  jvmtiInterface_1_ jvmtiFunctions{};
  jvmtiEnv countingJvmti{};
};

TEST_F(LoadedClassesGuard, AWalkThatThrowsGivesBackTheArrayAndEveryReferenceItStillHeld) {
  jclass taken = nullptr;
  jint listed = 0;
  try {
    LoadedClasses classes(&countingEnv, &countingJvmti);
    ASSERT_EQ(JVMTI_ERROR_NONE, classes.error());
    listed = classes.count();
    ASSERT_GT(listed, 100);
    // Slots 0 to 9 are released, and slot 3 is released a second time. take hands slot 10 to the
    // caller and leaves a null in its place.
    for (jint i = 0; i < 10; i++) classes.release(i);
    classes.release(3);  // released once only
    taken = classes.take(10);
    EXPECT_EQ(nullptr, classes[10]);
    throw std::runtime_error("the walk fails");
  } catch (const std::runtime_error&) {
  }
  // One deallocation for the array. Every reference except the taken one is deleted exactly once:
  // with 500 listed, the 10 released ones plus the 489 deleted by the guard make 499.
  EXPECT_EQ(1, deallocations);
  EXPECT_EQ(listed - 1, deletedReferences);
  ASSERT_NE(nullptr, taken);
  // The taken reference outlives the guard, so the test deletes it itself.
  EXPECT_EQ(JNI_FALSE, env->IsSameObject(taken, nullptr));
  env->DeleteLocalRef(taken);
}

TEST_F(LoadedClassesGuard, AListingTheJvmRefusesHoldsNothing) {
  // A lambda without captures converts to the function pointer the table holds.
  jvmtiFunctions.GetClassLoaderClasses = [](jvmtiEnv*, jobject, jint*, jclass**) {
    return JVMTI_ERROR_ILLEGAL_ARGUMENT;
  };
  {
    // The form that takes a loader lists through GetClassLoaderClasses, which is refused here.
    LoadedClasses classes(&countingEnv, &countingJvmti, nullptr);
    EXPECT_EQ(JVMTI_ERROR_ILLEGAL_ARGUMENT, classes.error());
    EXPECT_EQ(0, classes.count());
  }
  // After a refusal there is neither an array nor a reference to give back.
  EXPECT_EQ(0, deallocations);
  EXPECT_EQ(0, deletedReferences);
}

using JvmtiArrayGuard = LoadedClassesGuard;

// An array whose elements the environment allocated too: each element goes back, then the array.
TEST_F(JvmtiArrayGuard, ATextArrayGivesBackEveryTextThenItselfAlsoWhenTheWalkThrows) {
  jint listed = 0;
  try {
    // countOut and out give GetSystemProperties the places to write its count and array, which the
    // guard then owns.
    JvmtiMemory<char*, GiveBackTexts> names(&countingJvmti);
    ASSERT_EQ(JVMTI_ERROR_NONE, countingJvmti.GetSystemProperties(names.countOut(), names.out()));
    listed = names.count();
    ASSERT_GT(listed, 10);
    throw std::runtime_error("the walk fails");
  } catch (const std::runtime_error&) {
  }
  // Each name text goes back, and then the array: listed + 1 calls.
  EXPECT_EQ(listed + 1, deallocations);
}

}  // namespace
