#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/jvm/AgentRun.h"
#include "tests/jvm/ExitRuns.h"

// An attach that meets the program's exit (tests/jvm/programs/ExitWhileAttached.java): whichever step of
// the attach the exit overtakes, the process ends with the program's own exit code, never with a code of
// the agent's start-up. The runs pause for longer and longer between the attach's first file and the
// exit, so that the exit falls on different steps.

namespace {

using AttachExitTest = AgentRunTest;

TEST_F(AttachExitTest, AnAttachThatMeetsTheExitLeavesTheProgramsExitCode) {
  const int runs = exitRunCount(10);
  std::vector<std::string> failures;
  for (int run = 0; run < runs; run++) {
    fs::remove_all(logDir());
    fs::create_directories(logDir());
    const std::string pauseUs = std::to_string((run % 50) * 2000);
    ChildProcess target({java, "-cp", programs, "ExitWhileAttached", logDir().string(), pauseUs}, nextOutputPath());
    ASSERT_TRUE(target.awaitOutput("waiting", exitRunTimeLimit)) << target.output();
    // Whatever the attach answers: the program may be gone before it can.
    runProgram({TALLYSCOPE_JCMD, std::to_string(target.id()), "JVMTI.agent_load", library, "\"" + optionsWith("") + "\""},
               nextOutputPath(), {}, exitRunTimeLimit);
    const int exitCode = target.wait(exitRunTimeLimit);
    if (exitCode != 3) {
      failures.push_back("run " + std::to_string(run) + " (pause " + pauseUs + " us): exit code " +
                         std::to_string(exitCode) + "\n" + target.output() + logs());
    }
  }
  EXPECT_EQ(std::vector<std::string>(), failures);
}

}  // namespace
