#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/jvm/AgentRun.h"

// The agent beside other agents that change classes: a class that the program redefined keeps its
// redefinition through every retransformation, whichever agent asks for it, and only a redefinition that
// the JVM put in force; another agent takes its own change away as it would without the agent, whether its
// environment stands before the agent's or after it.

namespace {

// Far beyond what a run takes; a run that hangs ends with its threads' stacks.
constexpr std::chrono::seconds runLimit{120};
const char* const modes[] = {"", "tracing", "alloceach=1"};

class OtherAgentsTest : public AgentRunTest {
 protected:
  const fs::path go = fs::path(work.path()) / "go";
  const std::string roadAgent = std::string("-javaagent:") + TALLYSCOPE_ROAD_AGENT_JAR;
};

// A native agent's RetransformClasses, from no Java frame of java.lang.instrument, is a retransformation
// like any other: the class keeps the program's redefinition through it and through the retransformations
// after it.
TEST_F(OtherAgentsTest, ANativeAgentsRetransformationKeepsTheRedefinition) {
  const std::string nativeAgent = std::string("-agentpath:") + TALLYSCOPE_RETRANSFORMING_AGENT;
  const ProgramRun plain = runProgram(
      {java, roadAgent, nativeAgent, "-cp", programs, "NativeRetransform", TALLYSCOPE_RETRANSFORMING_AGENT},
      nextOutputPath(), {}, runLimit);
  ASSERT_EQ(0, plain.exitCode) << plain.output;
  ASSERT_TRUE(containsInOrder(plain.output, {"redefined: version 2", "native retransformation: 0, version 2",
                                             "retransformed: version 2"}));
  for (const char* mode : modes) {
    SCOPED_TRACE(mode);
    const ProgramRun run = runUnderAgent({"NativeRetransform", TALLYSCOPE_RETRANSFORMING_AGENT}, mode,
                                         {roadAgent, nativeAgent}, {}, runLimit);
    EXPECT_EQ(0, run.exitCode) << run.output;
    EXPECT_EQ(programLines(plain.output), programLines(run.output));
  }
}

// A java.lang.instrument agent whose transformer also changed the program's redefinition takes its change
// away by removing the transformer and retransforming, whether its environment stands before the agent's
// (-javaagent first, or the agent attached later) or after it.
TEST_F(OtherAgentsTest, AnotherAgentTakesItsChangeAwayAfterARedefinition) {
  const ProgramRun plain =
      runProgram({java, roadAgent, "-cp", programs, "TransformerRemoval"}, nextOutputPath(), {}, runLimit);
  ASSERT_EQ(0, plain.exitCode) << plain.output;
  const std::vector<std::string> expected = programLines(plain.output);
  ASSERT_TRUE(containsInOrder(plain.output, {"redefined with the change: changed 2", "change taken away: version 2"}));

  {
    SCOPED_TRACE("-javaagent first");
    const ProgramRun run = runUnderAgent({"TransformerRemoval"}, "", {roadAgent}, {}, runLimit);
    EXPECT_EQ(0, run.exitCode) << run.output;
    EXPECT_EQ(expected, programLines(run.output));
  }
  {
    SCOPED_TRACE("-agentpath first");
    const ProgramRun run = runProgram({java, "-agentpath:" + library + "=" + optionsWith(""), roadAgent, "-cp",
                                       programs, "TransformerRemoval"},
                                      nextOutputPath(), {}, runLimit);
    EXPECT_EQ(0, run.exitCode) << run.output;
    EXPECT_EQ(expected, programLines(run.output));
  }
  {
    SCOPED_TRACE("attached");
    fs::remove(go);
    ChildProcess target({java, roadAgent, "-cp", programs, "TransformerRemoval", go.string()}, nextOutputPath());
    ASSERT_TRUE(target.awaitOutput("waiting", runLimit)) << target.output();
    const ProgramRun attach =
        runProgram({TALLYSCOPE_JCMD, std::to_string(target.id()), "JVMTI.agent_load", library,
                    "\"" + optionsWith("") + "\""},
                   nextOutputPath(), {}, runLimit);
    EXPECT_NE(std::string::npos, attach.output.find("return code: 0")) << attach.output;
    writeWhole(go, "");
    EXPECT_EQ(0, target.wait(runLimit)) << target.output();
    std::vector<std::string> lines = programLines(target.output());
    // Without the JVM's own warnings of the attach.
    lines.erase(std::remove_if(lines.begin(), lines.end(), [](const std::string& line) {
                  return line == "waiting" || line.rfind("OpenJDK", 0) == 0;
                }),
                lines.end());
    EXPECT_EQ(expected, lines);
  }
}

// A redefinition that the JVM refuses is not the class's: the program's retransformation after it starts
// from the class's version in force, which the JVM accepts.
TEST_F(OtherAgentsTest, ARefusedRedefinitionIsNotKept) {
  const ProgramRun plain =
      runProgram({java, roadAgent, "-cp", programs, "RefusedRedefinition"}, nextOutputPath(), {}, runLimit);
  ASSERT_EQ(0, plain.exitCode) << plain.output;
  ASSERT_TRUE(containsInOrder(plain.output, {"refused", "retransformed: version 1"}));
  for (const char* mode : modes) {
    SCOPED_TRACE(mode);
    const ProgramRun run = runUnderAgent({"RefusedRedefinition"}, mode, {roadAgent}, {}, runLimit);
    EXPECT_EQ(0, run.exitCode) << run.output;
    EXPECT_EQ(programLines(plain.output), programLines(run.output));
  }
}

}  // namespace
