/*
 * Tests loaderVerdict and loaderSeesAgentClasses on real class loaders built from the LoaderShapes
 * test classes. The fixture gives loaderJvmti a new environment with tagging and disposes of it,
 * with any tags set in it, after each test. Helpers build loaders through Java calls and check
 * each result for null and a pending exception. The cases cover the built-in loaders, URL and
 * findClass-only loaders, and loaders with a loadClass of their own, both alone and as parents of
 * other loaders.
 */
#include <gtest/gtest.h>
#include <jni.h>
#include <jvmti.h>

#include <string>
#include <vector>

#include "agent/instrumentation/LoaderVerdicts.h"
#include "agent/state/JvmtiEnvironments.h"
#include "tests/inprocess/InProcessJvm.h"

// What the agent tells of real class loaders of each shape from what the JVM knows: none of their code
// runs (LoaderShapes.OwnLoadClass throws from its loadClass), and a pending exception stays pending.

namespace {

// Any verdict other than sees prints as "unknown", so a mismatch shows in readable words.
const char* verdictName(LoaderVerdict verdict) { return verdict == LoaderVerdict::sees ? "sees" : "unknown"; }

class LoaderVerdicts : public JvmTest {
 protected:
  void SetUp() override {
    JvmTest::SetUp();
    ASSERT_EQ(JNI_OK, inProcessJvm()->GetEnv(reinterpret_cast<void**>(&tags), JVMTI_VERSION_1_0));
    jvmtiCapabilities tagging{};
    tagging.can_tag_objects = 1;
    ASSERT_EQ(JVMTI_ERROR_NONE, tags->AddCapabilities(&tagging));
    loaderJvmti = tags;
  }
  void TearDown() override {
    loaderJvmti = nullptr;
    // An ASSERT in SetUp can return before tags is set, so it may still be null here.
    if (tags != nullptr) tags->DisposeEnvironment();
    JvmTest::TearDown();
  }

  // The loader a Java call made, checked for an exception as JNI asks.
  jobject made(jobject loader) {
    // The check happens as soon as a loader is built, so a failed construction shows where it
    // happened and not at a later verdict.
    EXPECT_FALSE(env->ExceptionCheck());
    EXPECT_NE(nullptr, loader);
    return loader;
  }
  jobject builtin(const char* getter) {
    const jclass classLoader = env->FindClass("java/lang/ClassLoader");
    const jobject loader = env->CallStaticObjectMethod(
        classLoader, env->GetStaticMethodID(classLoader, getter, "()Ljava/lang/ClassLoader;"));
    // Local references are deleted because each test builds many loaders in one local frame.
    env->DeleteLocalRef(classLoader);
    return made(loader);
  }
  jobject urlLoader(jobject parent) {
    const jclass shapes = env->FindClass("LoaderShapes");
    const jobject loader = env->CallStaticObjectMethod(
        shapes, env->GetStaticMethodID(shapes, "urlLoader", "(Ljava/lang/ClassLoader;)Ljava/lang/ClassLoader;"),
        parent);
    env->DeleteLocalRef(shapes);
    return made(loader);
  }
  jobject findsOnly(jobject parent) {
    const jclass shape = env->FindClass("LoaderShapes$FindsOnly");
    const jobject loader = env->NewObject(shape, env->GetMethodID(shape, "<init>", "(Ljava/lang/ClassLoader;)V"), parent);
    env->DeleteLocalRef(shape);
    return made(loader);
  }
  // BelowOwnLoadClass is passed in to get a subclass that inherits loadClass instead of defining
  // it.
  jobject ownLoadClass(const char* shapeName = "LoaderShapes$OwnLoadClass") {
    const jclass shape = env->FindClass(shapeName);
    const jobject loader = env->NewObject(shape, env->GetMethodID(shape, "<init>", "()V"));
    env->DeleteLocalRef(shape);
    return made(loader);
  }

  jvmtiEnv* tags = nullptr;
};

TEST_F(LoaderVerdicts, ALoaderThatAsksItsParentFirstSeesWhatItsParentSees) {
  // Built once and used as the parent in the last cases, so an unknown verdict has to carry down
  // through parents.
  const jobject own = ownLoadClass();
  const struct {
    const char* shape;
    jobject loader;
    LoaderVerdict expected;
  } cases[] = {
      {"the boot loader", nullptr, LoaderVerdict::sees},
      {"the application's loader", builtin("getSystemClassLoader"), LoaderVerdict::sees},
      {"the platform loader", builtin("getPlatformClassLoader"), LoaderVerdict::sees},
      {"a URLClassLoader below the application's", urlLoader(builtin("getSystemClassLoader")), LoaderVerdict::sees},
      {"a URLClassLoader below the boot loader", urlLoader(nullptr), LoaderVerdict::sees},
      {"a loader with a findClass of its own", findsOnly(builtin("getSystemClassLoader")), LoaderVerdict::sees},
      {"a loader with a loadClass of its own", own, LoaderVerdict::unknown},
      {"a loader that inherits one", ownLoadClass("LoaderShapes$BelowOwnLoadClass"), LoaderVerdict::unknown},
      {"a URLClassLoader below one", urlLoader(own), LoaderVerdict::unknown},
      {"two loaders below one", findsOnly(urlLoader(own)), LoaderVerdict::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    // Asked twice: the second answer comes from what the first one kept.
    EXPECT_STREQ(verdictName(c.expected), verdictName(loaderVerdict(env, c.loader)));
    EXPECT_STREQ(verdictName(c.expected), verdictName(loaderVerdict(env, c.loader)));
  }
  // No verdict may leave an exception behind, whichever shape it judged.
  EXPECT_FALSE(env->ExceptionCheck());
}

// The class-file hook gives the classes of a loader that is not known to see the agent's classes the gate
// road, the others the direct one.
TEST_F(LoaderVerdicts, OnlyALoaderKnownToSeeTheAgentsClassesTakesTheDirectRoad) {
  const jobject own = ownLoadClass();
  // An unknown verdict answers false, and sees answers true.
  EXPECT_FALSE(loaderSeesAgentClasses(env, own));
  EXPECT_FALSE(loaderSeesAgentClasses(env, urlLoader(own)));
  EXPECT_TRUE(loaderSeesAgentClasses(env, urlLoader(nullptr)));
  // A null loader stands for the boot loader.
  EXPECT_TRUE(loaderSeesAgentClasses(env, nullptr));
}

TEST_F(LoaderVerdicts, AnExceptionPendingBeforeStaysPendingAfter) {
  // Two URL loaders deep, so the verdict has to walk parents while the exception is pending.
  const jobject below = urlLoader(urlLoader(nullptr));
  const jclass thrownClass = env->FindClass("java/lang/IllegalStateException");
  env->ThrowNew(thrownClass, "pending");
  const jthrowable pending = env->ExceptionOccurred();
  EXPECT_EQ(LoaderVerdict::sees, loaderVerdict(env, below));
  const jthrowable after = env->ExceptionOccurred();
  env->ExceptionClear();
  ASSERT_NE(nullptr, after);
  // The pending throwable is the same object as before, not cleared and replaced by another.
  EXPECT_TRUE(env->IsSameObject(pending, after));
  env->DeleteLocalRef(after);
  env->DeleteLocalRef(pending);
  env->DeleteLocalRef(thrownClass);
}

}  // namespace
