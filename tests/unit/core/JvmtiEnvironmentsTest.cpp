/*
 * Tests createJvmtiEnvironment and setEventCallbacks against a JavaVM and a jvmtiEnv whose
 * function tables are lambdas that read and write the global StandIn. GetEnv hands out the one
 * environment or fails. AddCapabilities records the request and returns the configured result, and
 * SetEventCallbacks records each table size and refuses sizes above a limit. The fixture resets
 * StandIn and points javaVm at this VM before each test, then restores javaVm and agentFlags.
 * Refusals at start-up end the process with a code, while in attach mode they arrive as
 * AttachRefused.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "agent/core/AgentLoad.h"
#include "agent/state/AgentFlags.h"
#include "agent/state/JvmtiEnvironments.h"
#include "tests/support/FatalErrorOutput.h"
#include "tests/support/LogCapture.h"

// What a JVM can refuse at start-up, answered by a stand-in JVM and JVMTI environment: a real JVM gives
// every environment and takes the full callback table.

namespace {

// What each installed function answers, and what it was called with; it is reset before each test.
struct StandIn {
  jint getEnvResult = JNI_OK;
  jvmtiError addCapabilitiesResult = JVMTI_ERROR_NONE;
  // Defaults to the full struct size, so every table size is accepted.
  jint largestCallbackTable = jint(sizeof(jvmtiEventCallbacks));
  std::vector<jint> callbackTableSizes;
  jvmtiCapabilities added{};
  // Counts DisposeEnvironment calls.
  int disposed = 0;
};
StandIn standIn;

jvmtiInterface_1_ environmentFunctions() {
  jvmtiInterface_1_ functions{};
  // Lambdas without captures convert to the plain function pointers the table needs, so they reach
  // their state only through the global.
  functions.AddCapabilities = [](jvmtiEnv*, const jvmtiCapabilities* capabilities) {
    standIn.added = *capabilities;
    return standIn.addCapabilitiesResult;
  };
  functions.DisposeEnvironment = [](jvmtiEnv*) {
    standIn.disposed++;
    return JVMTI_ERROR_NONE;
  };
  functions.SetEventCallbacks = [](jvmtiEnv*, const jvmtiEventCallbacks*, jint size) {
    standIn.callbackTableSizes.push_back(size);
    return size <= standIn.largestCallbackTable ? JVMTI_ERROR_NONE : JVMTI_ERROR_ILLEGAL_ARGUMENT;
  };
  return functions;
}
const jvmtiInterface_1_ standInEnvironmentFunctions = environmentFunctions();
// The environment points at the function table above, which is defined first in this file and so
// is initialized first.
jvmtiEnv standInEnvironment{&standInEnvironmentFunctions};

JNIInvokeInterface_ vmFunctions() {
  JNIInvokeInterface_ functions{};
  // GetEnv gives the environment only on success; on failure the caller is left with a null
  // pointer.
  functions.GetEnv = [](JavaVM*, void** environment, jint) {
    *environment = standIn.getEnvResult == JNI_OK ? &standInEnvironment : nullptr;
    return standIn.getEnvResult;
  };
  return functions;
}
const JNIInvokeInterface_ standInVmFunctions = vmFunctions();
JavaVM standInVm{&standInVmFunctions};

class JvmtiEnvironmentsTest : public testing::Test {
 protected:
  JavaVM* const savedVm = javaVm;
  const uint64_t savedFlags = agentFlags.load();

  void SetUp() override {
    // Fresh answers for each test, since the tests and their cases change them.
    standIn = StandIn();
    javaVm = &standInVm;
  }
  void TearDown() override {
    javaVm = savedVm;
    agentFlags = savedFlags;
  }
};

using JvmtiEnvironmentsDeathTest = JvmtiEnvironmentsTest;

TEST_F(JvmtiEnvironmentsTest, FurtherEnvironmentHoldsTaggingAndObjectFreeOnlyWhenAsked) {
  // With true, the request includes object free events; retransformation is not requested for this
  // environment.
  EXPECT_EQ(&standInEnvironment, createJvmtiEnvironment(true));
  EXPECT_EQ(1u, standIn.added.can_tag_objects);
  EXPECT_EQ(1u, standIn.added.can_generate_object_free_events);
  EXPECT_EQ(0u, standIn.added.can_retransform_classes);
  // With false, tagging is still requested but object free events are not.
  createJvmtiEnvironment(false);
  EXPECT_EQ(1u, standIn.added.can_tag_objects);
  EXPECT_EQ(0u, standIn.added.can_generate_object_free_events);
}

TEST_F(JvmtiEnvironmentsDeathTest, EnvironmentTheJvmDoesNotGiveEndsTheProcessWith21) {
  standIn.getEnvResult = JNI_EVERSION;
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test run.
  EXPECT_EXIT(createJvmtiEnvironment(false), testing::ExitedWithCode(21), "");
}

TEST_F(JvmtiEnvironmentsDeathTest, CapabilitiesTheJvmRefusesEndTheProcessWith22) {
  standIn.addCapabilitiesResult = JVMTI_ERROR_NOT_AVAILABLE;
  EXPECT_EXIT(createJvmtiEnvironment(true), testing::ExitedWithCode(22), "");
  EXPECT_EXIT(createJvmtiEnvironment(false), testing::ExitedWithCode(22), "");
}

// An attach came to a program that runs, and may be exiting meanwhile: the attach answers the code, and the
// process lives on to end with its own.
TEST_F(JvmtiEnvironmentsTest, DuringAnAttachARefusalIsTheAttachsAnswerAndTheProgramRunsOn) {
  agentFlags = AGENT_ATTACH_MODE;
  const struct {
    jint getEnvResult;
    jvmtiError addCapabilitiesResult;
    int32_t code;
    int disposed;
  } cases[] = {{JNI_EVERSION, JVMTI_ERROR_NONE, 21, 0}, {JNI_OK, JVMTI_ERROR_WRONG_PHASE, 22, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    standIn = StandIn();
    standIn.getEnvResult = c.getEnvResult;
    standIn.addCapabilitiesResult = c.addCapabilitiesResult;
    LogCapture log;
    int32_t answer = 0;
    try {
      createJvmtiEnvironment(false);
    } catch (const AttachRefused& refused) {
      answer = refused.code;
    }
    EXPECT_EQ(c.code, answer);
    EXPECT_EQ(c.disposed, standIn.disposed);
    ASSERT_EQ(1u, log.entries().size());
    // rfind at position 0 checks that the line starts with the text.
    EXPECT_EQ(0u, log.entries()[0].rfind("Cannot start: Unable to create JVMTI environment", 0));
  }
}

TEST_F(JvmtiEnvironmentsTest, OlderJvmGetsTheCallbackTableItKnows) {
  // Only sizes up to the offset of reserved85 are accepted.
  standIn.largestCallbackTable = jint(offsetof(jvmtiEventCallbacks, reserved85));
  setEventCallbacks(&standInEnvironment, jvmtiEventCallbacks{});
  // The first attempt passes the whole table, 37 pointers long. After the refusal, a table of 35
  // pointers is tried, which the limit accepts.
  EXPECT_EQ((std::vector<jint>{jint(37 * sizeof(void*)), jint(35 * sizeof(void*))}), standIn.callbackTableSizes);
}

TEST_F(JvmtiEnvironmentsTest, RefusedTableIsFatalWhenHeapSamplingNeedsItsSlot) {
  standIn.largestCallbackTable = jint(offsetof(jvmtiEventCallbacks, reserved85));
  agentFlags = AGENT_HEAP_SAMPLING;
  // With heap sampling on, the first refusal is fatal with error 103,
  // JVMTI_ERROR_ILLEGAL_ARGUMENT, and no second size is tried.
  EXPECT_NE(std::string::npos, fatalErrorOf([] { setEventCallbacks(&standInEnvironment, jvmtiEventCallbacks{}); })
                                   .find("ERROR: JVMTI error 103:"));
  EXPECT_EQ(1u, standIn.callbackTableSizes.size());

  agentFlags = 0;
  // Without heap sampling, a limit of 0 refuses the shorter table as well, and that is fatal too.
  standIn.largestCallbackTable = 0;
  EXPECT_NE(std::string::npos, fatalErrorOf([] { setEventCallbacks(&standInEnvironment, jvmtiEventCallbacks{}); })
                                   .find("ERROR: JVMTI error 103:"));
}

}  // namespace
