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

// An agent attached to a program whose threads allocate, recording every allocation, meets the program's
// end on every way of leaving: the program's exit code, one snapshot on exit that reads whole, and the
// frees that the JVM reports drained without a collection.
TEST_F(AttachExitTest, AnAttachedAgentRecordingAllocationsLeavesWithTheProgramEveryWay) {
  for (const LeavingWay& way : leavingWays) {
    SCOPED_TRACE(way.name);
    fs::remove_all(logDir());
    fs::create_directories(logDir());
    const fs::path snapshots = snapshotDir() / way.name;
    const fs::path gate = fs::path(work.path()) / (std::string(way.name) + ".gate");
    ChildProcess target({java, "-Xlog:gc", "-cp", programs, "Allocations", "exitWhileAllocatingAttached", gate.string(),
                         way.name},
                        nextOutputPath());
    ASSERT_TRUE(target.awaitOutput("waiting", exitRunTimeLimit)) << target.output();
    const ProgramRun attach = runProgram({TALLYSCOPE_JCMD, std::to_string(target.id()), "JVMTI.agent_load", library,
                                          "\"" + optionsWith("alloceach=1,dir=" + snapshots.string()) + "\""},
                                         nextOutputPath(), {}, exitRunTimeLimit);
    EXPECT_NE(std::string::npos, attach.output.find("return code: 0")) << attach.output;
    writeWhole(gate, "");
    ASSERT_EQ(way.exitCode, target.wait(exitRunTimeLimit)) << target.output();
    // The start of allocation recording collects once, so that the sampler begins afresh; the exit does not.
    const size_t leaving = target.output().find("leaving");
    ASSERT_NE(std::string::npos, leaving) << target.output();
    EXPECT_EQ(std::string::npos, target.output().find("ForceGarbageCollection", leaving)) << target.output();
    EXPECT_EQ(std::string::npos, target.output().find("hs_err_pid")) << target.output();
    EXPECT_TRUE(containsInOrder(logs(), {"vmDeath: 4", "exit: ObjectFree events drained", "vmDeath: OK"})) << logs();
    std::vector<fs::path> files;
    if (fs::exists(snapshots)) {
      for (const auto& entry : fs::directory_iterator(snapshots)) files.push_back(entry.path());
    }
    ASSERT_EQ(1u, files.size());
    EXPECT_NO_THROW(snapshotfile::readSnapshotFile(files[0].string()));
  }
}

}  // namespace
