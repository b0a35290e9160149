/*
 * Tests chooseMainCapabilities, which turns the capabilities a JVM offers into the ones the agent
 * requests, and the token scans requiresClassDataSharing and jvmFlagOn. Each fixture test resets
 * the process-wide options and agentFlags, makes the choice, then checks the requested bits, the
 * flags set in agentFlags and the lines logged. Missing required capabilities are still requested,
 * with an error line. Optional ones are dropped with a note, and some are dropped by options, a
 * debugger, an IBM JVM or the location format.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "agent/core/JvmOptionTokens.h"
#include "agent/core/JvmtiCapabilities.h"
#include "agent/core/RequiredSharing.h"
#include "agent/state/AgentFlags.h"
#include "agent/state/JavaVersion.h"
#include "agent/state/Options.h"
#include "tests/support/HiddenOption.h"
#include "tests/support/LogCapture.h"

namespace {

// Every capability a JVM can give.
jvmtiCapabilities everything() {
  // Sets every bit, so each capability reads as offered, including the struct's reserved bits.
  jvmtiCapabilities all;
  std::memset(&all, 0xFF, sizeof all);
  return all;
}

// The process-wide state the decision reads, restored after each test.
class CapabilitiesTest : public testing::Test {
 protected:
  Options& options = globalOptions();
  // Saved at construction, before SetUp changes them, and put back in TearDown so that no test
  // leaves process-wide state behind for the next.
  const uint64_t savedFlags = agentFlags.load();
  const int32_t savedExceptionMode = options.exceptionTelemetryMode;
  const bool savedDebugger = options.withDebugger;
  const bool savedIbm = ourIsIbm;
  const bool savedTracing = options.tracing;
  const bool savedDisableAll = options.disableAll;
  LogCapture log;

  // A neutral start: exception mode 1, no debugger, not IBM, no tracing, nothing disabled and no
  // agent flags. Each test then changes only what it checks.
  void SetUp() override {
    agentFlags = 0;
    options.exceptionTelemetryMode = 1;
    options.withDebugger = false;
    ourIsIbm = false;
    options.tracing = false;
    options.disableAll = false;
  }
  void TearDown() override {
    agentFlags = savedFlags;
    options.exceptionTelemetryMode = savedExceptionMode;
    options.withDebugger = savedDebugger;
    ourIsIbm = savedIbm;
    options.tracing = savedTracing;
    options.disableAll = savedDisableAll;
  }

  // Makes the choice as if GetJLocationFormat succeeded with the given format, byte-code indices
  // by default.
  jvmtiCapabilities choose(const jvmtiCapabilities& potential,
                           jvmtiJlocationFormat format = JVMTI_JLOCATION_JVMBCI) {
    return chooseMainCapabilities(potential, JVMTI_ERROR_NONE, format);
  }

  // True when any captured log line holds the text as a substring.
  bool logged(const std::string& text) const {
    for (const std::string& entry : log.entries()) {
      if (entry.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(CapabilitiesTest, AJvmWithEverythingGetsTheFullRequestAndNoComplaint) {
  // Heap sampling set beforehand stays set and shows up in the one log line expected below.
  agentFlags = AGENT_HEAP_SAMPLING;
  options.tracing = true;
  const jvmtiCapabilities wanted = choose(everything());
  // Each listed bit must be requested. Copying the bitfields as unsigned values lets them go into
  // one list.
  for (unsigned bit : std::initializer_list<unsigned>{wanted.can_tag_objects, wanted.can_generate_object_free_events,
                   wanted.can_generate_all_class_hook_events, wanted.can_generate_early_class_hook_events,
                   wanted.can_redefine_classes, wanted.can_generate_exception_events,
                   wanted.can_generate_vm_object_alloc_events, wanted.can_access_local_variables,
                   wanted.can_get_line_numbers, wanted.can_get_source_file_name, wanted.can_suspend,
                   wanted.can_generate_sampled_object_alloc_events, wanted.can_generate_monitor_events,
                   wanted.can_get_monitor_info, wanted.can_set_native_method_prefix,
                   wanted.can_retransform_classes}) {
    EXPECT_EQ(1u, bit);
  }
  // Only what the agent uses: no thread CPU time at JVM start, nothing it never asks for.
  EXPECT_EQ(0u, wanted.can_get_thread_cpu_time);
  EXPECT_EQ(0u, wanted.can_generate_breakpoint_events);
  EXPECT_EQ(0u, wanted.can_generate_method_entry_events);
  EXPECT_EQ(AGENT_HEAP_SAMPLING, agentFlags.load());
  const std::vector<std::string> entries = log.entries();
  // With everything offered, the heap-sampling note is the only log line: no capability is
  // reported missing.
  ASSERT_EQ(1u, entries.size());
  EXPECT_NE(std::string::npos, entries[0].find("heap_sampling: will be used instead of BCI"));
}

TEST_F(CapabilitiesTest, MissingRequiredCapabilitiesAreLoggedAsErrorsButStillRequested) {
  // An empty struct offers nothing. Required capabilities are still set in the request, while the
  // optional can_suspend is not.
  const jvmtiCapabilities wanted = choose(jvmtiCapabilities{});
  EXPECT_EQ(1u, wanted.can_tag_objects);
  EXPECT_EQ(1u, wanted.can_retransform_classes);
  EXPECT_EQ(0u, wanted.can_suspend);
  for (const char* name : {"can_tag_objects", "can_generate_object_free_events", "can_redefine_classes",
                           "can_generate_vm_object_alloc_events", "can_generate_monitor_events",
                           "can_get_monitor_info", "can_set_native_method_prefix", "can_retransform_classes"}) {
    EXPECT_TRUE(logged(std::string("error: ") + name + ": required capability is not available")) << name;
  }
  for (const char* name : {"can_generate_all_class_hook_events", "can_generate_early_class_hook_events",
                           "can_generate_exception_events", "can_access_local_variables", "can_get_line_numbers",
                           "can_get_source_file_name", "can_suspend"}) {
    EXPECT_TRUE(logged(std::string(name) + ": optional capability is not available")) << name;
  }
  // Only missing exception events and missing suspension leave flags; the other missing
  // capabilities are only logged.
  EXPECT_EQ(AGENT_NO_EXCEPTION_EVENTS | AGENT_NO_SUSPEND, agentFlags.load());
}

TEST_F(CapabilitiesTest, ExceptionEventsFollowTheOptionsAndTheJvm) {
  // Mode 2 is also what a start without any exception option leaves: its line is the same.
  options.exceptionTelemetryMode = 2;
  // Mode 2 turns exception events off even when the JVM offers them, and sets both the general
  // no-events flag and the off-by-option flag.
  EXPECT_EQ(0u, choose(everything()).can_generate_exception_events);
  EXPECT_EQ(AGENT_NO_EXCEPTION_EVENTS | AGENT_EXCEPTIONS_OFF_BY_OPTION, agentFlags.load());
  EXPECT_TRUE(logged("can_generate_exception_events: explicitly disabled with a startup option"));

  // Flags are cleared so that the second case shows only what the missing capability sets.
  agentFlags = 0;
  jvmtiCapabilities noExceptions = everything();
  noExceptions.can_generate_exception_events = 0;
  // In mode 1, a capability the JVM does not offer sets only the general flag, not the option one.
  EXPECT_EQ(0u, choose(noExceptions).can_generate_exception_events);
  EXPECT_EQ(AGENT_NO_EXCEPTION_EVENTS, agentFlags.load());
}

// The primordial phase's class hook wraps Thread's natives, which no later start can add: every start that
// the JVM offers it to asks for it, whatever it records at first.
TEST_F(CapabilitiesTest, TheEarlyClassHookIsAskedForWhateverTheStartRecords) {
  // The early class hook is requested with tracing both off and on.
  for (const bool tracing : {false, true}) {
    options.tracing = tracing;
    EXPECT_EQ(1u, choose(everything()).can_generate_early_class_hook_events) << tracing;
  }
  EXPECT_FALSE(logged("can_generate_early_class_hook_events: optional capability is not available"));

  // A JVM told to require its archive would end rather than give it up: it keeps it, and Thread's natives.
  const int32_t arguments = options.jvmArgs.size;
  // The option is added and then removed by its index before any assertion runs, so the shared
  // argument list is restored even when the check fails.
  options.jvmArgs.add(YString("-Xshare:on"));
  const uint32_t early = choose(everything()).can_generate_early_class_hook_events;
  options.jvmArgs.remove(arguments);
  // A JVM that requires sharing does not get the hook requested, and the reason is logged.
  EXPECT_EQ(0u, early);
  EXPECT_TRUE(logged("can_generate_early_class_hook_events: not requested: the JVM requires class-data sharing"));
}

// The JVM's option tokens of a case.
const YVector<YString>& tokensOf(const std::vector<const char*>& given, YVector<YString>& tokens) {
  // Appends to the caller's vector and returns it, so a case can be built inside the call that
  // uses it.
  for (const char* token : given) tokens.add(YString(token));
  return tokens;
}

// Joins the tokens, each followed by a space, for failure messages.
std::string spaced(const std::vector<const char*>& tokens) {
  std::string text;
  for (const char* token : tokens) text += std::string(token) + " ";
  return text;
}

TEST(RequiredSharing, TheLastSharingOptionOfTheJvmDecides) {
  const struct {
    std::vector<const char*> tokens;
    bool required;
  } cases[] = {
      {{}, false},
      {{"-Xshare:on"}, true},
      {{"-XX:+RequireSharedSpaces"}, true},
      {{"-Xshare:on", "-Xshare:auto"}, false},
      {{"-Xshare:off", "-Xshare:on"}, true},
      {{"-XX:+RequireSharedSpaces", "-XX:-RequireSharedSpaces"}, false},
      {{"-Xshare:onward", "-cp", "-Xshare:on.jar"}, false},
  };
  // The last case shows that tokens are compared whole: a longer option, and a class path value
  // that starts like the option, do not count.
  for (const auto& c : cases) {
    YVector<YString> tokens;
    EXPECT_EQ(c.required, requiresClassDataSharing(tokensOf(c.tokens, tokens))) << spaced(c.tokens);
  }
}

TEST(JvmOptionTokens, TheLastSwitchOfABooleanFlagDecides) {
  const struct {
    std::vector<const char*> tokens;
    bool on;
  } cases[] = {
      {{}, false},
      {{"-XX:+AllowRedefinitionToAddDeleteMethods"}, true},
      {{"-XX:-AllowRedefinitionToAddDeleteMethods"}, false},
      {{"-XX:+AllowRedefinitionToAddDeleteMethods", "-XX:-AllowRedefinitionToAddDeleteMethods"}, false},
      {{"-XX:-AllowRedefinitionToAddDeleteMethods", "-Xmx1g", "-XX:+AllowRedefinitionToAddDeleteMethods"}, true},
      // Another flag sharing the name's start, and the name as a program argument, are not the flag.
      {{"-XX:+AllowRedefinitionToAddDeleteMethodsToo", "AllowRedefinitionToAddDeleteMethods"}, false},
  };
  // Each case gets a fresh token vector, so tokens do not carry over between cases.
  for (const auto& c : cases) {
    YVector<YString> tokens;
    EXPECT_EQ(c.on, jvmFlagOn(tokensOf(c.tokens, tokens), "AllowRedefinitionToAddDeleteMethods")) << spaced(c.tokens);
  }
}

TEST_F(CapabilitiesTest, SuspensionIsNotUsedUnderADebugger) {
  // Under a debugger, suspension is dropped even when offered, with its own flag and log line.
  options.withDebugger = true;
  EXPECT_EQ(0u, choose(everything()).can_suspend);
  EXPECT_EQ(AGENT_NO_SUSPEND, agentFlags.load());
  EXPECT_TRUE(logged("can_suspend: capability cannot be used under debugger"));
}

TEST_F(CapabilitiesTest, AttachingAsksForThreadCpuTime) {
  // In attach mode thread CPU time is required: it is requested, and logged as an error, even when
  // the JVM does not offer it.
  agentFlags = AGENT_ATTACH_MODE;
  EXPECT_EQ(1u, choose(everything()).can_get_thread_cpu_time);
  jvmtiCapabilities noCpuTime = everything();
  noCpuTime.can_get_thread_cpu_time = 0;
  EXPECT_EQ(1u, choose(noCpuTime).can_get_thread_cpu_time);
  EXPECT_TRUE(logged("error: can_get_thread_cpu_time: required capability is not available"));
}

TEST_F(CapabilitiesTest, LocalVariablesOnIbmOnlyWhenAsked) {
  // On an IBM JVM, local variable access is off by default even when offered.
  ourIsIbm = true;
  EXPECT_EQ(0u, choose(everything()).can_access_local_variables);
  EXPECT_TRUE(logged("can_access_local_variables: disabled by default on IBM - specify startup option "
                     "\"_with_local_vars\" to override"));
  // With the hidden option present, the same offer now yields local variable access.
  HiddenOption withLocals("_with_local_vars");
  EXPECT_EQ(1u, choose(everything()).can_access_local_variables);
}

TEST_F(CapabilitiesTest, LineNumbersNeedByteCodeLocations) {
  // Machine-PC locations give no line numbers; the warning names the format's numeric value, 2.
  EXPECT_EQ(0u, choose(everything(), JVMTI_JLOCATION_MACHINEPC).can_get_line_numbers);
  EXPECT_TRUE(logged("warning: GetJLocationFormat returned 2"));
  // A failed GetJLocationFormat is logged with its error number: 112 is JVMTI_ERROR_WRONG_PHASE.
  chooseMainCapabilities(everything(), JVMTI_ERROR_WRONG_PHASE, JVMTI_JLOCATION_JVMBCI);
  EXPECT_TRUE(logged("warning: GetJLocationFormat failed: 112"));
}

}  // namespace
