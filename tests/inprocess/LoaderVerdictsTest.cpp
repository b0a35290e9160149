#include <gtest/gtest.h>
#include <jni.h>
#include <jvmti.h>

#include <string>
#include <vector>

#include "agent/instrumentation/LoaderVerdicts.h"
#include "agent/instrumentation/LoaderVisibility.h"
#include "agent/state/JvmtiEnvironments.h"
#include "tests/inprocess/InProcessJvm.h"
#include "tests/support/LogCapture.h"

// What the agent tells of real class loaders of each shape from what the JVM knows: none of their code
// runs (LoaderShapes.OwnLoadClass throws from its loadClass), and a pending exception stays pending.

namespace {

const char* verdictName(LoaderVerdict verdict) {
  switch (verdict) {
    case LoaderVerdict::sees:
      return "sees";
    case LoaderVerdict::blind:
      return "blind";
    case LoaderVerdict::undecided:
      return "undecided";
  }
  return "?";
}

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
    if (tags != nullptr) tags->DisposeEnvironment();
    JvmTest::TearDown();
  }

  // The loader a Java call made, checked for an exception as JNI asks.
  jobject made(jobject loader) {
    EXPECT_FALSE(env->ExceptionCheck());
    EXPECT_NE(nullptr, loader);
    return loader;
  }
  jobject builtin(const char* getter) {
    const jclass classLoader = env->FindClass("java/lang/ClassLoader");
    const jobject loader = env->CallStaticObjectMethod(
        classLoader, env->GetStaticMethodID(classLoader, getter, "()Ljava/lang/ClassLoader;"));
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
  jobject ownLoadClass(const char* shapeName = "LoaderShapes$OwnLoadClass") {
    const jclass shape = env->FindClass(shapeName);
    const jobject loader = env->NewObject(shape, env->GetMethodID(shape, "<init>", "()V"));
    env->DeleteLocalRef(shape);
    return made(loader);
  }

  jvmtiEnv* tags = nullptr;
};

TEST_F(LoaderVerdicts, ALoaderThatAsksItsParentFirstSeesWhatItsParentSees) {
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
      {"a loader with a loadClass of its own", own, LoaderVerdict::undecided},
      {"a loader that inherits one", ownLoadClass("LoaderShapes$BelowOwnLoadClass"), LoaderVerdict::undecided},
      {"a URLClassLoader below one", urlLoader(own), LoaderVerdict::undecided},
      {"two loaders below one", findsOnly(urlLoader(own)), LoaderVerdict::undecided},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    // Asked twice: the second answer comes from what the first one kept.
    EXPECT_STREQ(verdictName(c.expected), verdictName(loaderVerdict(env, c.loader)));
    EXPECT_STREQ(verdictName(c.expected), verdictName(loaderVerdict(env, c.loader)));
  }
  EXPECT_FALSE(env->ExceptionCheck());
}

TEST_F(LoaderVerdicts, AnAnswerReachesTheLoadersThatAskTheAnsweringOneFirst) {
  const jobject seeing = ownLoadClass();
  const jobject blind = ownLoadClass();
  const jobject belowSeeing = findsOnly(urlLoader(seeing));
  const jobject belowBlind = urlLoader(blind);
  EXPECT_EQ(LoaderVerdict::undecided, loaderVerdict(env, belowSeeing));
  EXPECT_EQ(LoaderVerdict::undecided, loaderVerdict(env, belowBlind));
  decideLoader(seeing, true);
  decideLoader(blind, false);
  EXPECT_EQ(LoaderVerdict::sees, loaderVerdict(env, belowSeeing));
  EXPECT_EQ(LoaderVerdict::blind, loaderVerdict(env, belowBlind));
}

// The class-file hook leaves a class of an undecided loader as it came and says so once per loader; the
// JVM's death counts what was left.
TEST_F(LoaderVerdicts, TheHookCountsTheClassesItLeavesAndTheDeathTellsTheirNumber) {
  LogCapture log;
  const jobject own = ownLoadClass();
  EXPECT_FALSE(loaderSeesAgentClasses(env, own));
  EXPECT_FALSE(loaderSeesAgentClasses(env, own));
  EXPECT_TRUE(loaderSeesAgentClasses(env, urlLoader(nullptr)));
  logUndecidedLoaders(env);
  EXPECT_EQ((std::vector<std::string>{"class loader not known yet to see the agent's classes, its classes left as "
                                      "they come: LoaderShapes$OwnLoadClass",
                                      "warning: classes left as they came, their loaders never known to see the "
                                      "agent's classes: LoaderShapes$OwnLoadClass: 1 loader, 2 classes"}),
            log.entries());
}

TEST_F(LoaderVerdicts, AnExceptionPendingBeforeStaysPendingAfter) {
  const jobject below = urlLoader(urlLoader(nullptr));
  const jclass thrownClass = env->FindClass("java/lang/IllegalStateException");
  env->ThrowNew(thrownClass, "pending");
  const jthrowable pending = env->ExceptionOccurred();
  EXPECT_EQ(LoaderVerdict::sees, loaderVerdict(env, below));
  const jthrowable after = env->ExceptionOccurred();
  env->ExceptionClear();
  ASSERT_NE(nullptr, after);
  EXPECT_TRUE(env->IsSameObject(pending, after));
  env->DeleteLocalRef(after);
  env->DeleteLocalRef(pending);
  env->DeleteLocalRef(thrownClass);
}

}  // namespace
