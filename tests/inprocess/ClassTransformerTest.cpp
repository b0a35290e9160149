/*
 * Feeds class files built in memory through the agent's transformer and checks what comes back:
 * whether the class was changed, which methods it then has, which lines were logged, which dumps
 * were written and whether the instrumented-class cache answered. Outcome holds what
 * transformClass returns, and transform wraps the call so that each test only picks the name, the
 * bytes and whether natives are wrapped. AgentFlagsValue and ScopedValue set global state for one
 * scope and put it back afterwards. The fixture pins the Java version to 17 for every test.
 * LogCapture collects the log, and logHas searches it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/core/AgentLifecycle.h"
#include "agent/instrumentation/ClassTransformer.h"
#include "agent/instrumentation/InstrumentedClassCache.h"
#include "agent/recording/MethodStore.h"
#include "agent/state/AgentFlags.h"
#include "agent/state/JavaVersion.h"
#include "agent/support/ClassNameSet.h"
#include "agent/support/JvmtiMemory.h"
#include "agent/support/JvmtiUtils.h"
#include "tests/inprocess/JvmDatabaseTest.h"
#include "tests/support/HiddenOption.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedValue.h"
#include "tests/support/TempDir.h"
#include "tests/unit/classfile/ClassTestSupport.h"

// The road of a class through the transformer, with the JVM's JVMTI memory for the classes that come
// back changed.

namespace {

using classtest::ClassBuilder;

// A class with an instance method and a private native read(long, byte[]) int.
Bytes classWithNative(const std::string& name, int32_t majorVersion = 52, int32_t accessFlags = 0x21) {
  // Access 0x1 makes run public, and its body is a lone RETURN (0xB1); 0x102 is private plus
  // native, so read is given no attributes at all.
  ClassBuilder builder(majorVersion);
  builder.accessFlags = accessFlags;
  builder.thisClass = builder.classNamed(name);
  builder.superClass = builder.classNamed("java/lang/Object");
  const int32_t code = builder.utf8("Code");
  const int32_t run = builder.utf8("run");
  const int32_t voidDescriptor = builder.utf8("()V");
  builder.methods.push_back(ClassBuilder::member(0x1, run, voidDescriptor, {ClassBuilder::code(code, 0, 1, {0xB1})}));
  builder.methods.push_back(ClassBuilder::member(0x102, builder.utf8("read"), builder.utf8("(J[B)I")));
  return builder.build();
}

// What transformClass handed back; a changed class is given back to JVMTI when the result goes.
struct Outcome {
  // Both fields stay at zero or null when the transformer leaves the class alone, which is why
  // changed() needs a buffer and a positive length.
  jint length = 0;
  JvmtiMemory<unsigned char> data;
  bool changed() const { return data.get() != nullptr && length > 0; }
  Bytes bytes() const { return Bytes(data.get(), data.get() + length); }
};

// out() hands transformClass the holder's slot for the buffer pointer, so whatever it allocates
// goes back to JVMTI along with the Outcome.
void transform(const std::string& name, const Bytes& bytes, Outcome& outcome, bool shouldWrapNatives = true) {
  transformClass(YString(name.c_str()), jint(bytes.size()), bytes.data(), &outcome.length, outcome.data.out(),
                 shouldWrapNatives, false);
}

std::vector<std::string> methodsOf(const Bytes& bytes) {
  const classtest::ParsedClass parsed(bytes);
  std::vector<std::string> described;
  const YVector<MethodInfo*>& methods = parsed->getMethods();
  for (int32_t i = 0; i < methods.size; i++) {
    const MethodInfo& method = *methods[i];
    described.push_back(classtest::text(method.getName()) + classtest::text(method.getDescriptor()) +
                        (method.isNative() ? " native" : "") + (method.getCodeAttribute() != nullptr ? " code" : ""));
  }
  return described;
}

// Sets agentFlags for the life of the object, then puts back what it was.
class AgentFlagsValue {
 public:
  // The old value is read before the new one is stored. Copying is deleted so that the restore
  // happens exactly once.
  explicit AgentFlagsValue(uint64_t value) : saved(agentFlags.load()) { agentFlags.store(value); }
  ~AgentFlagsValue() { agentFlags.store(saved); }
  AgentFlagsValue(const AgentFlagsValue&) = delete;
  AgentFlagsValue& operator=(const AgentFlagsValue&) = delete;

 private:
  const uint64_t saved;
};

// Every entry of the log, one per line.
std::string logText(const LogCapture& log) {
  std::string text;
  for (const std::string& entry : log.entries()) text += entry + "\n";
  return text;
}

bool logHas(const LogCapture& log, const std::string& piece) { return logText(log).find(piece) != std::string::npos; }

class ClassTransformer : public JvmDatabaseTest {
 protected:
  // Every test here runs as if on Java 17, which the Callback test needs in order to see the
  // jdk/internal/misc names.
  ScopedValue<int32_t> javaVersion{ourJavaVersion, 17};
};

}  // namespace

TEST_F(ClassTransformer, SkipRulesLeaveTheClassAsTheJvmGaveIt) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* logged;  // a line the skip writes whatever the debug settings, null for none
  };
  // Magic, version 52 and a pool count of 2, then one entry tagged 99, which no constant kind
  // uses, so parsing this class fails.
  const Bytes invalid = {0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 52, 0, 2, 99, 0, 0, 0};
  // The runtime, probes and agent-support names and the version-51 interface (0x601) are skipped
  // without a line. The three-byte class and the "java" header fail the magic check, and the bad
  // tag fails the parse.
  const Case cases[] = {
      {"sun/misc/Unsafe", classWithNative("sun/misc/Unsafe"), nullptr},
      {"sun/misc/Unsafe$X", classWithNative("sun/misc/Unsafe$X"), nullptr},
      {"jdk/internal/misc/Unsafe", classWithNative("jdk/internal/misc/Unsafe"), nullptr},
      {"java/lang/Module$ReflectionData", classWithNative("java/lang/Module$ReflectionData"), nullptr},
      {"java/lang/WeakPairMap$Pair", classWithNative("java/lang/WeakPairMap$Pair"), nullptr},
      {"com/brantel/runtime/Core", classWithNative("com/brantel/runtime/Core"), nullptr},
      {"com/brantel/probes/tallyscope/Threads", classWithNative("com/brantel/probes/tallyscope/Threads"), nullptr},
      {"com/brantel/Natives", classWithNative("com/brantel/Natives"), nullptr},
      {"com/brantel/Constants", classWithNative("com/brantel/Constants"), nullptr},
      {"app/Old", classWithNative("app/Old", 51, 0x601), nullptr},
      {"app/Short", {0xCA, 0xFE, 0xBA}, "app/Short: skipping non-CAFEBABE"},
      {"app/Text", {'j', 'a', 'v', 'a', 0, 0, 0, 52}, "app/Text: skipping non-CAFEBABE"},
      {"app/Invalid", invalid, "app/Invalid: invalid class"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Outcome outcome;
    transform(c.name, c.bytes, outcome);
    // A skip must give back neither a buffer nor a length.
    EXPECT_FALSE(outcome.changed());
    EXPECT_EQ(outcome.length, 0);
    if (c.logged != nullptr) {
      EXPECT_TRUE(logHas(log, c.logged)) << logText(log);
    }
  }
}

TEST_F(ClassTransformer, NativesOfAnApplicationClassGetJavaBodiesAndTheClassIsRemembered) {
  Outcome outcome;
  transform("app/Natives", classWithNative("app/Natives"), outcome);
  ASSERT_TRUE(outcome.changed());
  EXPECT_EQ(methodsOf(outcome.bytes()),
            (std::vector<std::string>{"run()V code", "read(J[B)I code", "$$BZP$$read(J[B)I native"}));
  // The class is recorded in the wrapped-natives set under its name hash, so the bucket must exist
  // and hold the name.
  const YVector<YString>* bucket = nameSetGet(wrappedNativesClasses(), classNameHash(YString("app/Natives")));
  ASSERT_NE(bucket, nullptr);
  EXPECT_TRUE(containsClassName(*bucket, YString("app/Natives")));

  // Without native wrapping there is nothing to do for this class.
  Outcome unwrapped;
  // The only other method is a lone RETURN, so with wrapping off nothing is left to edit and the
  // class is returned unchanged.
  transform("app/Natives", classWithNative("app/Natives"), unwrapped, false);
  EXPECT_FALSE(unwrapped.changed());
}

TEST_F(ClassTransformer, WithoutInstrumentationOrWrappingAClassIsNotEvenParsed) {
  // With agentFlags at 0 and wrapping off, no editor applies. A missing "invalid class" line
  // therefore shows that the bytes were never parsed.
  const AgentFlagsValue noInstrumentation(0);
  LogCapture log;
  Outcome outcome;
  // Malformed bytes would fail the parse and be logged.
  const Bytes invalid = {0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 52, 0, 2, 99, 0, 0, 0};
  transform("app/Untouched", invalid, outcome, false);
  EXPECT_FALSE(outcome.changed());
  EXPECT_FALSE(logHas(log, "invalid class")) << logText(log);
}

// A class whose method `run` loads pool entry 99, which it does not have: the check refuses it. With
// `paddedTo` the code is that long (NOPs first); with `withNative` the class has a native too.
Bytes classLoadingNoEntry(int32_t paddedTo, bool withNative) {
  ClassBuilder builder;
  builder.thisClass = builder.classNamed("app/NoEntry");
  builder.superClass = builder.classNamed("java/lang/Object");
  const int32_t code = builder.utf8("Code");
  const int32_t voidDescriptor = builder.utf8("()V");
  // The body is padded with NOPs (0x00) so that the four real instructions come last. For paddedTo
  // 40, that is 36 NOPs and 4 bytes; std::max keeps a paddedTo below 4 from giving a negative
  // size.
  Bytes body(size_t(std::max(paddedTo - 4, 0)), 0x00);
  body.insert(body.end(), {0x12, 99, 0x57, 0xB1});  // LDC #99, POP, RETURN
  builder.methods.push_back(
      ClassBuilder::member(0x9, builder.utf8("run"), voidDescriptor, {ClassBuilder::code(code, 1, 0, body)}));
  // 0x10A is private, static and native.
  if (withNative) builder.methods.push_back(ClassBuilder::member(0x10A, builder.utf8("poke"), voidDescriptor));
  return builder.build();
}

TEST_F(ClassTransformer, OnlyAClassThatAnEditorWouldChangeIsCheckedAndParsed) {
  const AgentFlagsValue instrumentation(AGENT_FLAGS_INITIAL);
  struct Case {
    const char* what;
    Bytes bytes;
    bool wrapNatives;
    bool judged;  // checked, and so refused with a line
  };
  // Only a native with wrapping on, or a body long enough to instrument, leads to the check that
  // spots the missing entry 99. The other two cases go back unchanged and silent.
  const Case cases[] = {
      {"short methods only", classLoadingNoEntry(4, false), true, false},
      {"a native, not wrapped", classLoadingNoEntry(4, true), false, false},
      {"a native to wrap", classLoadingNoEntry(4, true), true, true},
      {"a method to instrument", classLoadingNoEntry(40, false), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    Outcome outcome;
    transform("app/NoEntry", c.bytes, outcome, c.wrapNatives);
    EXPECT_FALSE(outcome.changed());
    EXPECT_EQ(logHas(log, "app/NoEntry: invalid class: a bad pool index in the code"), c.judged) << logText(log);
  }
}

TEST_F(ClassTransformer, AnAttachedAgentLeavesClassesAloneUntilItsJavaSideIsInitialised) {
  // In attach mode the transformer waits until the Java side has been initialised, so even a
  // wrappable native is left as it is and the wait is logged.
  const AgentFlagsValue attached(AGENT_FLAGS_INITIAL | AGENT_ATTACH_MODE);
  LogCapture log;
  Outcome outcome;
  transform("app/Early", classWithNative("app/Early"), outcome);
  EXPECT_FALSE(outcome.changed());
  EXPECT_TRUE(logHas(log, "app/Early: no init yet")) << logText(log);
}

TEST_F(ClassTransformer, TheCallbackClassUsesTheJdksInternalUnsafeFromJava9On) {
  ClassBuilder builder;
  builder.thisClass = builder.classNamed("com/brantel/runtime/Callback");
  builder.superClass = builder.classNamed("java/lang/Object");
  // The indexes of the two UTF-8 entries are kept so that the same entries can be read back after
  // the rewrite.
  const int32_t field = builder.utf8("Lsun/misc/Unsafe;");
  const int32_t method = builder.utf8("compareAndSwapLong");
  Outcome outcome;
  transform("com/brantel/runtime/Callback", builder.build(), outcome);
  ASSERT_TRUE(outcome.changed());
  const classtest::ParsedClass parsed(outcome.bytes());
  EXPECT_EQ(classtest::utf8Text(*parsed, field), "Ljdk/internal/misc/Unsafe;");
  EXPECT_EQ(classtest::utf8Text(*parsed, method), "compareAndSetLong");

  // On Java 8 the sun/misc names are already right, so the class comes back unchanged.
  const ScopedValue<int32_t> java8(ourJavaVersion, 8);
  Outcome onJava8;
  transform("com/brantel/runtime/Callback", builder.build(), onJava8);
  EXPECT_FALSE(onJava8.changed());
}

TEST_F(ClassTransformer, DumpsTheClassBeforeAndAfterUnderNumberedNames) {
  TempDir dumps;
  const std::string directory = dumps.pathOf("classes");
  const std::string token = "_dump_classes=" + directory;
  // The hidden option turns on dumping into the directory for this scope only.
  const HiddenOption dump(token.c_str());
  Outcome first;
  transform("app/Natives", classWithNative("app/Natives"), first);
  Outcome second;
  transform("app/pkg/Other", classWithNative("app/pkg/Other"), second);
  namespace fs = std::filesystem;
  // Slashes in the class name become underscores, and each transform takes the next number, so the
  // two classes are _1 and _2. Each gets a "_before" copy and a copy after the transform.
  EXPECT_TRUE(fs::exists(directory + "/app_Natives_1_before.class"));
  EXPECT_TRUE(fs::exists(directory + "/app_Natives_1.class"));
  EXPECT_TRUE(fs::exists(directory + "/app_pkg_Other_2_before.class"));
  // The after-dump holds exactly the bytes that were handed back.
  EXPECT_EQ(fs::file_size(directory + "/app_Natives_1.class"), size_t(first.length));
}

TEST_F(ClassTransformer, AClassThatWouldOverflowItsPoolGoesBackUnchanged) {
  ClassBuilder builder;
  builder.thisClass = builder.classNamed("app/Crowded");
  builder.superClass = builder.classNamed("java/lang/Object");
  builder.utf8("Code");
  builder.methods.push_back(ClassBuilder::member(0x102, builder.utf8("read"), builder.utf8("(J[B)I")));
  // The wrapper adds three entries (its method's name, the name and type, the method reference): the
  // last index is then 0xFFFF and the pool holds 0x10000 entries, one more than a class file can.
  for (int32_t i = 0; builder.integer(i) < 0xFFFC;) i++;
  LogCapture log;
  Outcome outcome;
  transform("app/Crowded", builder.build(), outcome);
  EXPECT_FALSE(outcome.changed());
  EXPECT_TRUE(logHas(log, "warning: resulting constant pool is too big")) << logText(log);
}

TEST_F(ClassTransformer, TheHookTakesTheNameFromTheClassAndSurvivesAMalformedOne) {
  const Bytes bytes = classWithNative("app/Unnamed");
  jint length = 0;
  unsigned char* data = nullptr;
  // With a null name, the hook has to read the name from the class's own bytes; a wrapped native
  // in the result shows that it did.
  ClassFileLoadHook(mainJvmti, env, nullptr, nullptr, nullptr, nullptr, jint(bytes.size()), bytes.data(), &length,
                    &data);
  ASSERT_NE(data, nullptr);
  JvmtiMemory<unsigned char> handedBack;
  // The buffer came from JVMTI, so it is adopted and given back when the test ends.
  handedBack.adopt(data);
  EXPECT_EQ(methodsOf(Bytes(data, data + length)).back(), "$$BZP$$read(J[B)I native");

  // A pool entry that runs past the end of the class: the class goes back as it came, with one line.
  Bytes cut = bytes;
  // Forty bytes end in the middle of the constant pool.
  cut.resize(40);
  LogCapture log;
  // Length is preset to a nonzero value to show that the hook resets it to 0 when it refuses the
  // class.
  length = 7;
  data = nullptr;
  ClassFileLoadHook(mainJvmti, env, nullptr, nullptr, "app/Cut", nullptr, jint(cut.size()), cut.data(), &length, &data);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(length, 0);
  EXPECT_TRUE(logHas(log, "app/Cut: invalid class: truncated")) << logText(log);
}

// A class whose static run() pushes `constant` behind enough NOPs to be instrumented.
Bytes swappedVersion(const std::string& name, uint8_t constant) {
  ClassBuilder builder;
  builder.thisClass = builder.classNamed(name);
  builder.superClass = builder.classNamed("java/lang/Object");
  const int32_t code = builder.utf8("Code");
  // Thirty-six NOPs plus four instructions make the same 40-byte body that counted as worth
  // instrumenting above; only the BIPUSH operand differs between versions.
  Bytes body(36, 0x00);
  body.insert(body.end(), {0x10, constant, 0x57, 0xB1});  // BIPUSH, POP, RETURN
  builder.methods.push_back(
      ClassBuilder::member(0x9, builder.utf8("run"), builder.utf8("()V"), {ClassBuilder::code(code, 1, 0, body)}));
  return builder.build();
}

TEST_F(ClassTransformer, AVersionOfARedefinedClassThatComesAgainInTheSameStateGoesBackAsTheRoadMadeIt) {
  const uint64_t savedProfilingFlags = profilingFlags.load();
  struct Case {
    const char* what;
    uint8_t constant;
    uint64_t agentFlags;
    uint64_t profilingFlags;
    CallbackRoad road;
    bool found;
  };
  const uint64_t tracing = AGENT_TRACING_INSTRUMENTATION;
  const Case cases[] = {
      {"the same version in the same state", 2, tracing, 0, CallbackRoad::direct, true},
      {"another version", 4, tracing, 0, CallbackRoad::direct, false},
      {"another instrumentation mode", 2, tracing | AGENT_NO_EXCEPTION_EVENTS, 0, CallbackRoad::direct, false},
      // The allocation instrumentation's versions are made anew each time.
      {"allocations instrumented too", 2, tracing | AGENT_ALLOCATION_INSTRUMENTATION, 0, CallbackRoad::direct,
       false},
      {"another recording mode", 2, tracing, PROFILING_CPU_TRACING, CallbackRoad::direct, false},
      {"another road", 2, tracing, 0, CallbackRoad::gate, false},
  };
  {
    // The process's first instrumented class writes lines of its own (the line pseudo-method), and a road
    // that writes to the log keeps nothing.
    const AgentFlagsValue flags(tracing);
    Outcome first;
    transform("app/First", swappedVersion("app/First", 1), first, false);
  }
  int32_t number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new class name per case keeps one case's cached version from answering another.
    const std::string name = "app/Swapped" + std::to_string(number++);
    const auto redefine = [&](uint8_t constant, CallbackRoad road, bool redefined, Outcome& outcome) {
      const Bytes bytes = swappedVersion(name, constant);
      transformClass(YString(name.c_str()), jint(bytes.size()), bytes.data(), &outcome.length, outcome.data.out(),
                     false, false, road, redefined);
    };
    {
      const AgentFlagsValue flags(tracing);
      profilingFlags.store(0);
      Outcome first;
      // This first redefinition, under plain tracing on the direct road, makes the version that
      // later cases may find in the cache.
      redefine(2, CallbackRoad::direct, true, first);
      ASSERT_TRUE(first.changed());
    }
    const AgentFlagsValue flags(c.agentFlags);
    profilingFlags.store(c.profilingFlags);
    const std::string javaName = "app.Swapped" + std::to_string(number - 1);
    // Methods are registered under the dotted Java name. Clearing methodTraced first lets the
    // check below show that this pass set it again, whether or not the cache answered.
    const int32_t run = getOrCreateMethod(javaName.c_str(), "run", "()", "void", "", false);
    clearMethodFlags(run, methodTraced);
    const int64_t hits = instrumentedClassCache().hits();
    Outcome again;
    redefine(c.constant, c.road, true, again);
    // The cache counts a hit only when the bytes, the agent and recording flags and the road all
    // match the first redefinition.
    EXPECT_EQ(instrumentedClassCache().hits() - hits, c.found ? 1 : 0);
    EXPECT_NE(getMethodFlags(run) & methodTraced, 0);
    // What the road makes of the version anew, which no redefined class's cache answers.
    Outcome fresh;
    // Passing false for redefined makes the road build the class anew, so the bytes the cache
    // returned can be compared with a fresh build.
    redefine(c.constant, c.road, false, fresh);
    ASSERT_TRUE(fresh.changed());
    EXPECT_EQ(again.bytes(), fresh.bytes());
  }
  // Put back here because profilingFlags has no scoped holder of its own.
  profilingFlags.store(savedProfilingFlags);
}
