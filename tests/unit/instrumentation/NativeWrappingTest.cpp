/*
 * Tests which native methods wrapNativeMethods wraps, using real JDK class bytes and assembled
 * one-native classes under chosen Java versions and IBM flags. After wrapping, a wrapped native
 * keeps its place but is no longer native, and a generated native half named with the generated
 * marker is added. The helpers wrappedNames and plainNativeNames tell these two kinds apart.
 * Further checks: a second wrapping, of the same object or of the rewritten class, changes
 * nothing; method records exist for wrapped natives; the log carries the expected lines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/classfile/ClassFile.h"
#include "agent/classfile/MethodInfo.h"
#include "agent/instrumentation/NativeWrapping.h"
#include "agent/recording/MethodStore.h"
#include "agent/state/JavaVersion.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedValue.h"
#include "tests/support/TestDatabase.h"
#include "tests/unit/instrumentation/WrapperTestSupport.h"

namespace {

using namespace wraptest;
using Names = std::vector<std::string>;

// Wrapping makes method records, which need the database and its lock.
class NativeWrapping : public DatabaseTest {
 protected:
  // The fixture's defaults are Java 17 and not IBM; loop cases set their own values in a narrower
  // scope on top of these.
  ScopedValue<int32_t> version{ourJavaVersion, 17};
  ScopedValue<bool> ibm{ourIsIbm, false};
};

// One JDK class seen by one kind of JVM, and the names expected to be wrapped, in the order of
// their generated halves.
struct JdkCase {
  const char* className;
  int32_t javaVersion;
  bool ibm;
  Names wrapped;
};

// What a JVM of that kind gets wrapped of the JDK 17 classes, with the default settings.
TEST_F(NativeWrapping, RulesOverTheJdksOwnClasses) {
  const std::vector<JdkCase> cases = {
      {"java/lang/Thread", 17, false, {"sleep"}},
      // Before Java 9 every native but four.
      {"java/lang/Thread", 8, false,
       {"yield", "sleep", "start0", "holdsLock", "dumpThreads", "getThreads", "setPriority0", "stop0", "suspend0",
        "resume0", "interrupt0", "clearInterruptEvent", "setNativeName"}},
      {"java/lang/Object", 17, false, {"wait"}},
      // Intrinsics, yet wrapped; nanoTime only on request, identityHashCode and the stream setters never.
      {"java/lang/System", 17, false, {"currentTimeMillis", "arraycopy"}},
      {"java/lang/System", 17, true, {}},
      {"java/lang/String", 17, false, {"intern"}},
      {"java/lang/String", 17, true, {}},
      {"java/lang/Class", 17, false, {}},
      {"java/lang/ClassLoader", 17, false, {}},
      {"java/lang/Double", 17, false, {}},
      // The intrinsic candidate sqrt stays native.
      {"java/lang/StrictMath", 17, false,
       {"sin", "cos", "tan", "asin", "acos", "atan", "log", "log10", "IEEEremainder", "atan2", "sinh", "cosh", "tanh",
        "expm1", "log1p"}},
      {"java/lang/ref/Reference", 17, false,
       {"getAndClearReferencePendingList", "hasReferencePendingList", "waitForReferencePendingList", "clear0"}},
  };
  for (const JdkCase& c : cases) {
    // Labels each failure with its case, for example "java/lang/System on 17 IBM".
    SCOPED_TRACE(std::string(c.className) + " on " + std::to_string(c.javaVersion) + (c.ibm ? " IBM" : ""));
    // Declared in the loop body, so each iteration's version and vendor end with it and fall back
    // to the fixture's.
    const ScopedValue<int32_t> javaVersion(ourJavaVersion, c.javaVersion);
    const ScopedValue<bool> isIbm(ourIsIbm, c.ibm);
    const ParsedClass parsed(jdkClassBytes(c.className));
    const Names nativesBefore = plainNativeNames(*parsed);
    // Guards against a class with no natives, which would make the unwrapped check below pass for
    // nothing.
    ASSERT_FALSE(nativesBefore.empty());

    // The result is true exactly when at least one native was wrapped, so the rows with empty
    // lists expect false.
    EXPECT_EQ(wrapNativeMethods(*parsed), !c.wrapped.empty());
    EXPECT_EQ(wrappedNames(*parsed), c.wrapped);
    // The natives expected to stay plain: those before wrapping minus the wrapped ones, in method
    // order. For Thread on 17 that is every native but sleep.
    Names unwrapped;
    for (const std::string& name : nativesBefore) {
      if (std::find(c.wrapped.begin(), c.wrapped.end(), name) == c.wrapped.end()) unwrapped.push_back(name);
    }
    EXPECT_EQ(plainNativeNames(*parsed), unwrapped);

    // A class redefined after it was wrapped comes back wrapped: nothing is wrapped twice.
    const ParsedClass reparsed(classtest::writtenClass(*parsed));
    // Counted after the reparse, so it already includes the generated halves.
    const int32_t methodCount = reparsed->getMethods().size;
    // Neither the rewritten class nor the wrapped object gets another method or another generated
    // half.
    EXPECT_FALSE(wrapNativeMethods(*reparsed));
    EXPECT_EQ(reparsed->getMethods().size, methodCount);
    EXPECT_FALSE(wrapNativeMethods(*parsed));
    EXPECT_EQ(wrappedNames(*parsed), c.wrapped);
  }
}

// The wrapped field comes before ibm and javaVersion, so a row such as {"java/lang/Thread",
// {"yield"}, true, false, 8} means wrapped, not IBM, Java 8.
struct AssembledCase {
  const char* className;
  Native native;
  bool wrapped;
  bool ibm = false;
  int32_t javaVersion = 17;
};

TEST_F(NativeWrapping, RulesOverClassNamesAndMethods) {
  const std::vector<AssembledCase> cases = {
      // The default prefixes are byte prefixes of the internal name.
      {"java/lang/ClassValue", {"compute"}, false},
      {"java/lang/invoke/MethodHandleNatives", {"init"}, false},
      {"java/lang/invokeX", {"init"}, true},
      {"sun/reflect/Reflection", {"getCallerClass"}, false},
      {"com/ibm/jvmti/Dump", {"dump"}, false},
      {"jdk/internal/misc/UnsafeX", {"peek"}, false},
      {"java/lang/Throwable", {"fillInStackTrace"}, false},
      {"java/lang/Runtime", {"gc"}, true},
      // registerNatives is left alone in the JDK's core classes only.
      {"java/lang/Runtime", {"registerNatives"}, false},
      {"com/example/Natives", {"registerNatives"}, true},
      {"java/lang/reflect/Array", {"getLength"}, true},
      {"java/lang/reflect/Array", {"getLength"}, false, true},
      {"java/lang/reflectX", {"get"}, false, true},
      {"java/lang/Thread", {"yield"}, true, false, 8},
      {"java/lang/Thread", {"isInterrupted"}, false, false, 8},
      {"java/lang/Thread", {"interruptedImpl"}, false, false, 8},
      {"java/lang/Thread", {"currentThread"}, false, false, 8},
      // Intrinsic candidates of either annotation are skipped.
      {"com/example/Natives", {"hint", "()V", ACC_NATIVE, hotSpotIntrinsic}, false},
      {"com/example/Natives", {"hint", "()V", ACC_NATIVE, vmIntrinsic}, false},
      {"com/example/Natives", {"hint", "()V", ACC_NATIVE, "Ljdk/internal/vm/annotation/ForceInline;"}, true},
      // The native half of a wrapper already.
      {"com/example/Natives", {"$$BZP$$read"}, false},
  };
  for (const AssembledCase& c : cases) {
    SCOPED_TRACE(std::string(c.className) + "." + c.native.name + (c.ibm ? " IBM" : "") + " on " +
                 std::to_string(c.javaVersion));
    const ScopedValue<bool> isIbm(ourIsIbm, c.ibm);
    const ScopedValue<int32_t> javaVersion(ourJavaVersion, c.javaVersion);
    // The class holds only this native; Native defaults to a private native "()V".
    const ParsedClass parsed(assembledClass(c.className, {c.native}).bytes);
    EXPECT_EQ(wrapNativeMethods(*parsed), c.wrapped);
    // Wrapping adds exactly one method, the generated half, after the original.
    EXPECT_EQ(parsed->getMethods().size, c.wrapped ? 2 : 1);
    // The original stays at index 0 and loses ACC_NATIVE only when wrapped.
    EXPECT_EQ(parsed->getMethods()[0]->isNative(), !c.wrapped);
  }
}

TEST_F(NativeWrapping, WrappedNativesHaveRecordsBeforeTheirFirstCall) {
  // Under the fixture's Java 17, Thread has only sleep wrapped.
  const ParsedClass thread(jdkClassBytes("java/lang/Thread"));
  ASSERT_TRUE(wrapNativeMethods(*thread));
  // Created after the wrapping. A lower id for sleep therefore shows its record was made during
  // wrapping; the check relies on ids rising in creation order.
  const int32_t later = getOrCreateMethod("test.Probe", "later", "()", "void", "Probe.java", false);
  const int32_t sleep = getOrCreateMethod("java.lang.Thread", "sleep", "(long)", "void", "Thread.java", true);
  EXPECT_LT(sleep, later);
  EXPECT_NE(getMethodFlags(sleep) & methodNative, 0);
  // A skipped native gets none.
  EXPECT_GT(getOrCreateMethod("java.lang.Thread", "yield", "()", "void", "Thread.java", true), later);
}

TEST_F(NativeWrapping, BciLogsEachNativeOnce) {
  // read is wrapped, and hint is skipped as an intrinsic candidate.
  const AssembledClass assembled = assembledClass(
      "com/example/Natives", {{"read", "(J[B)I"}, {"hint", "(Ljava/lang/String;)V", ACC_NATIVE, vmIntrinsic}});
  // ClassValue falls under a default prefix, so its only native is skipped.
  const AssembledClass disabled = assembledClass("java/lang/ClassValue", {{"compute", "(I)V"}});
  const DebugCategory bci("bci");
  LogCapture log;
  const ParsedClass parsed(assembled.bytes);
  EXPECT_TRUE(wrapNativeMethods(*parsed));
  const ParsedClass disabledClass(disabled.bytes);
  EXPECT_FALSE(wrapNativeMethods(*disabledClass));
  // The added native halves are not among the class's methods as it came: they are not logged.
  const Names expected = {"bci: native wrapped: com.example.Natives read(long, byte[])",
                          "bci: native skipped: com.example.Natives hint(java.lang.String) // IntrinsicCandidate",
                          "bci: native skipped: java.lang.ClassValue compute(int)"};
  // Exactly one line per original native, in the order the two classes were wrapped.
  EXPECT_EQ(log.entries(), expected);
}

// With bci off, only the intrinsic candidates that do get wrapped are logged, in method order.
TEST_F(NativeWrapping, OnlyTheWrappedIntrinsicsAreLoggedWithoutBci) {
  LogCapture log;
  const ParsedClass system(jdkClassBytes("java/lang/System"));
  EXPECT_TRUE(wrapNativeMethods(*system));
  EXPECT_EQ(log.entries(), (Names{"native IntrinsicCandidate to wrap: currentTimeMillis",
                                  "native IntrinsicCandidate to wrap: arraycopy"}));
}

}  // namespace
