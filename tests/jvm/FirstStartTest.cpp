#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "tests/jvm/AgentRun.h"
#include "tests/jvm/SafepointLog.h"

// The first start of a mode that runs instrumented code after a big program has loaded its classes: every
// class got its dormant calls as it loaded, so the start switches the callback bodies and retransforms only
// the classes whose large methods follow tracing, in a handful of redefinitions, never one per class loaded
// so far. What the starts take in time is printed here and is the first-start figure of bench/startup.sh.

namespace {

// Debian's archives of three big libraries (packages groovy, libguava-java and libh2-java).
const std::vector<std::string> bigArchives{"/usr/share/java/groovy-all.jar", "/usr/share/java/guava.jar",
                                           "/usr/share/java/h2.jar"};

class FirstStartTest : public AgentRunTest {
 protected:
  void SetUp() override {
    AgentRunTest::SetUp();
    for (const std::string& archive : bigArchives) {
      if (!fs::exists(archive)) GTEST_SKIP() << archive << " is missing: install groovy, libguava-java and libh2-java";
    }
  }
};

TEST_F(FirstStartTest, AfterABigProgramsClassesTheFirstStartsRedefineAHandfulOfTimes) {
  const fs::path safepoints = fs::path(work.path()) / "safepoints.txt";
  std::vector<std::string> arguments{"BigProgram"};
  arguments.insert(arguments.end(), bigArchives.begin(), bigArchives.end());
  const ProgramRun run = runUnderAgent(arguments, "", {"-Xlog:safepoint=info:file=" + safepoints.string()});
  ASSERT_EQ(0, run.exitCode) << run.output;
  std::smatch classes;
  ASSERT_TRUE(std::regex_search(run.output, classes, std::regex("classes: ([0-9]+) loaded, ([0-9]+) failed")))
      << run.output;
  EXPECT_GT(std::stoi(classes[1]), 7000) << run.output;
  const std::string log = readWhole(safepoints);
  const char* const modes[] = {"tracing", "counting"};
  for (int start = 0; start < 2; start++) {
    SCOPED_TRACE(modes[start]);
    std::smatch took;
    ASSERT_TRUE(std::regex_search(run.output, took,
                                  std::regex(std::string(modes[start]) + " -> null in ([0-9.]+) ms")))
        << run.output;
    const Pauses pauses = pausesBetweenMarks(log, 2 * start);
    std::cout << modes[start] << " started in " << took[1] << " ms with " << pauses.safepoints << " safepoints ("
              << pauses.redefinitions << " redefinitions), " << pauses.totalNs / 1000000.0 << " ms paused\n";
    // The callback bodies, the large methods' classes and the probes' classes: a redefinition each at most.
    EXPECT_GE(pauses.redefinitions, 1);
    EXPECT_LE(pauses.redefinitions, 3);
  }
  EXPECT_EQ(std::string::npos, logs().find("retransform failed")) << logs();
}

// After an attach, the first start retransforms the classes loaded before, in ten batches. A class whose
// linking failed (an optional dependency missing) makes the JVM refuse its whole batch, and its status
// cannot tell it from a class not linked yet: a refused batch is tried in halves, so the few such classes
// are found in a few calls each, named, and the rest of their batch changes.
TEST_F(FirstStartTest, AfterAnAttachTheClassesThatFailedToLinkAreSetAsideAndTheFirstStartRedefinesAFewTimes) {
  const fs::path safepoints = fs::path(work.path()) / "safepoints.txt";
  const fs::path go = fs::path(work.path()) / "go";
  std::vector<std::string> command{java, "-Xlog:safepoint=info:file=" + safepoints.string(), "-cp", programs,
                                   "BigProgram", "--wait", go.string()};
  command.insert(command.end(), bigArchives.begin(), bigArchives.end());
  ChildProcess target(command, nextOutputPath());
  ASSERT_TRUE(target.awaitOutput("waiting")) << target.output();
  // jcmd reads an unquoted "key=value" argument as a named argument of its own.
  const ProgramRun attach = runProgram(
      {TALLYSCOPE_JCMD, std::to_string(target.id()), "JVMTI.agent_load", library, "\"" + optionsWith("") + "\""},
      nextOutputPath());
  EXPECT_NE(std::string::npos, attach.output.find("return code: 0")) << attach.output;
  writeWhole(go, "");
  ASSERT_EQ(0, target.wait()) << target.output();
  ASSERT_NE(std::string::npos, target.output().find("tracing -> null in ")) << target.output();
  const Pauses pauses = pausesBetweenMarks(readWhole(safepoints), 0);
  std::cout << "tracing started after the attach with " << pauses.redefinitions << " redefinitions, "
            << pauses.totalNs / 1000000.0 << " ms paused\n";
  const std::string log = logs();
  // Some of Groovy's and H2's classes need archives Debian does not install with them: their linking
  // failed, and a retransformation would link them first, so they wait for a linking that never comes
  // instead of making the JVM refuse their batches.
  EXPECT_NE(std::string::npos, log.find("Classes not linked yet, retransformed once linked: ")) << log;
  EXPECT_EQ(std::string::npos, log.find("error: class retransform failed: groovy.util.AntBuilder: ")) << log;
  // Ten batches; with the failed classes in them, one class at a time, they were thousands.
  EXPECT_LE(pauses.redefinitions, 200);
}

}  // namespace
