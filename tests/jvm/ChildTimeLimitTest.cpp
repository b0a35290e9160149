#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/jvm/AgentRun.h"
#include "tests/support/JvmLauncher.h"

// The time limit of a test's child process: a child still running at its limit is hung, and before it is
// killed its output gets the run's command and gdb's stacks of its threads, which the failure message of
// the test that started it prints.

namespace {

class ChildTimeLimitTest : public AgentRunTest {};

// WaitForFile waits for a file that never comes; the test reaches the limit by each way of waiting for a
// child: for its end, and for a text that it never writes.
TEST_F(ChildTimeLimitTest, AHungJvmIsKilledAtItsLimitWithItsCommandAndTheStacksOfItsThreads) {
  constexpr std::chrono::seconds limit{5};
  const std::vector<std::string> command{java, "-cp", programs, "WaitForFile",
                                         (fs::path(work.path()) / "never").string()};
  std::string commandLine;
  for (const std::string& argument : command) commandLine += (commandLine.empty() ? "" : " ") + argument;
  for (const bool awaitingText : {false, true}) {
    SCOPED_TRACE(awaitingText ? "awaitOutput" : "wait");
    ChildProcess child(command, nextOutputPath());
    const pid_t pid = child.id();
    ASSERT_TRUE(child.awaitOutput("waiting")) << child.output();
    if (awaitingText) {
      EXPECT_FALSE(child.awaitOutput("done", limit));
    } else {
      EXPECT_EQ(timedOutExitCode, child.wait(limit));
    }
    // Read before any later wait: the report is there as soon as the limit is reached.
    const std::string output = child.output();
    EXPECT_TRUE(containsInOrder(output, {"waiting\n", "*** still running after 5 s, killed: " + commandLine + "\n"}));
    EXPECT_EQ(timedOutExitCode, child.wait(limit));
    EXPECT_EQ(-1, kill(pid, 0)) << "the JVM is still there";

    if (output.find("ptrace: Operation not permitted") != std::string::npos ||
        output.find("*** no stacks: ") != std::string::npos) {
      GTEST_SKIP() << "gdb cannot show the stacks of a process here:\n" << output;
    }
    // Thread 1 is the launcher's, which waits for the thread that runs main.
    EXPECT_TRUE(containsInOrder(output, {"killed: ", "\nThread 1 (", " in JLI_Launch ",
                                         "[Inferior 1 (process " + std::to_string(pid) + ") detached]"}));
  }
}

// A child that ends without writing the text ends the wait for it at once, with its own exit code.
TEST_F(ChildTimeLimitTest, AwaitingOutputEndsWithTheChild) {
  const struct {
    const char* script;
    bool written;
  } cases[] = {{"echo started; exit 3", false}, {"echo started; echo finished; exit 3", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ChildProcess child({"sh", "-c", c.script}, nextOutputPath());
    EXPECT_EQ(c.written, child.awaitOutput("finished"));
    EXPECT_EQ(3, child.wait());
    EXPECT_EQ(std::string::npos, child.output().find("***")) << child.output();
  }
}

}  // namespace
