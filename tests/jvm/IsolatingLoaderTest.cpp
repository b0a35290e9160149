#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/jvm/AgentRun.h"
#include "tests/jvm/SafepointLog.h"
#include "tests/jvm/TracedCalls.h"

// Classes of a class loader that does not delegate to the boot class path, where the agent's Java side
// is: they run as they do without the agent, under every recording, and the log names each such loader
// once. A loader with a loadClass of its own that does find the agent's classes has its classes
// instrumented once the agent has asked it.

namespace {

const fs::path antLauncher = "/usr/share/ant/bin/ant";
const fs::path fixtures = TALLYSCOPE_MONITORING_FIXTURES;
const char* const leftOut = "warning: classes left as they came, their loaders never known to see the agent's classes: ";

class IsolatingLoaderTest : public AgentRunTest {
 protected:
  // The recording's options, with its snapshot at exit written to the test's directory.
  std::string recordingOptions(const std::string& recording) const {
    return "dir=" + snapshotDir().string() + (recording.empty() ? "" : "," + recording);
  }
};

TEST_F(IsolatingLoaderTest, ClassesOfALoaderThatSeesOnlyItselfRunUninstrumentedUnderEveryRecording) {
  const ProgramRun plain = runProgram({java, "-cp", programs, "IsolatingLoaders"}, nextOutputPath());
  ASSERT_EQ(0, plain.exitCode) << plain.output;
  ASSERT_NE(std::string::npos, plain.output.find("isolated work: ")) << plain.output;
  const char* const recordings[] = {"", "tracing", "sampling", "alloceach=1", "exceptions=on,monitors",
                                    "disabletracing"};
  for (const char* recording : recordings) {
    SCOPED_TRACE(recording);
    fs::remove_all(logDir());
    fs::create_directories(logDir());
    const ProgramRun run = runUnderAgent({"IsolatingLoaders"}, recordingOptions(recording), {"-Xverify:all"});
    EXPECT_EQ(0, run.exitCode) << run.output;
    EXPECT_EQ(plain.output, run.output);
    // Neither loader is ever asked: the program never has it resolve a class of another loader.
    const std::string log = logs();
    EXPECT_EQ(2u, occurrences(log, "class loader not known yet to see the agent's classes, its classes left as they "
                                   "come: IsolatingLoaders$Isolating"))
        << log;
    EXPECT_NE(std::string::npos, log.find(std::string(leftOut) + "IsolatingLoaders$Isolating: 2 loaders, 2 classes"))
        << log;
  }
}

// A child-first loader, as of a web application: once the program had it resolve a class of the
// application's loader, the agent asks it, outside every class definition, for its Callback class, and
// from then on the loader's classes, those it defined before included, are instrumented.
TEST_F(IsolatingLoaderTest, AChildFirstLoaderThatFindsTheAgentsClassesHasThemInstrumentedOnceAsked) {
  const ProgramRun plain = runProgram({java, "-cp", programs, "IsolatingLoaders", "childFirst"}, nextOutputPath());
  ASSERT_EQ(0, plain.exitCode) << plain.output;
  for (const char* recording : {"tracing", "alloceach=1"}) {
    SCOPED_TRACE(recording);
    for (const fs::path& directory : {logDir(), snapshotDir()}) {
      fs::remove_all(directory);
      fs::create_directories(directory);
    }
    const ProgramRun run = runUnderAgent({"IsolatingLoaders", "childFirst", logDir().string()},
                                         recordingOptions(std::string(recording) + ",onexit=snapshot"));
    EXPECT_EQ(0, run.exitCode) << run.output;
    EXPECT_EQ(programLines(plain.output), programLines(run.output));
    const std::string log = logs();
    EXPECT_TRUE(containsInOrder(
        log, {"class loader not known yet to see the agent's classes, its classes left as they come: "
              "IsolatingLoaders$ChildFirst",
              "class loader found to see the agent's classes, its classes instrumented from now on: "
              "IsolatingLoaders$ChildFirst (1 defined before, retransformed)"}));
    EXPECT_EQ(std::string::npos, log.find(leftOut)) << log;
    if (std::string(recording) != "tracing") continue;
    const snapshotfile::Snapshot snapshot = onlySnapshot();
    ASSERT_FALSE(snapshot.tableRecords.empty());
    EXPECT_EQ(5001, tracedCalls(snapshot.tableRecords.back(), "HostileWork.call")) << log;
  }
}

// Loaders found to see the agent's classes while nothing records, as a program that makes a loader per
// script has them: their classes are retransformed in a batch or a few rather than once per loader, each
// of which would stop the program, and CPU tracing started while some may still wait records every call
// of those classes, as it would had each gone at once.
TEST_F(IsolatingLoaderTest, LoadersFoundWhileNothingRecordsHaveTheirClassesRetransformedInBatchesBeforeAStart) {
  constexpr int loaders = 8;
  const fs::path safepoints = fs::path(work.path()) / "safepoints.txt";
  const ProgramRun run =
      runUnderAgent({"IsolatingLoaders", "childFirstWaves", std::to_string(loaders), logDir().string()},
                    recordingOptions("onexit=snapshot"), {"-Xlog:safepoint=info:file=" + safepoints.string()});
  ASSERT_EQ(0, run.exitCode) << run.output;
  ASSERT_NE(std::string::npos, run.output.find("start -> null")) << run.output;
  EXPECT_EQ(std::string::npos, run.output.find("never logged")) << run.output << logs();
  EXPECT_EQ(size_t(loaders), occurrences(run.output, "hostile work: ")) << run.output;
  const Pauses found = pausesBetweenMarks(readWhole(safepoints), 0);
  EXPECT_GE(found.redefinitions, 1);
  EXPECT_LE(found.redefinitions, 3) << "one retransformation per loader is " << loaders;
  const snapshotfile::Snapshot snapshot = onlySnapshot();
  ASSERT_FALSE(snapshot.tableRecords.empty());
  // ChildFirstWork was defined before its loader was found; HostileWork loads under tracing.
  EXPECT_EQ(loaders, tracedCalls(snapshot.tableRecords.back(), "ChildFirstWork.run")) << logs();
  EXPECT_EQ(loaders * 5001, tracedCalls(snapshot.tableRecords.back(), "HostileWork.call")) << logs();
}

TEST_F(IsolatingLoaderTest, AntRunsAJUnitSuiteInItsOwnJvm) {
  if (!fs::exists(antLauncher)) GTEST_SKIP() << "Ant is not installed (Debian package ant)";
  const auto runAnt = [&](const std::string& jvmOptions, const std::string& out) {
    return runProgram({"env", "-u", "JAVA_TOOL_OPTIONS", "-u", "ANT_ARGS", "JAVA_HOME=" + std::string(TALLYSCOPE_JDK_HOME),
                       "ANT_OPTS=" + jvmOptions, antLauncher.string(), "--noconfig", "-noinput", "-Dout=" + out, "-f",
                       (fixtures / "ant-in-process" / "build.xml").string()},
                      nextOutputPath());
  };
  const ProgramRun plain = runAnt("", (fs::path(work.path()) / "plain").string());
  ASSERT_EQ(0, plain.exitCode) << plain.output;
  ASSERT_NE(std::string::npos, plain.output.find("OK (2 tests)")) << plain.output;
  for (const char* recording : {"", "tracing"}) {
    SCOPED_TRACE(recording);
    const ProgramRun run = runAnt("-Xverify:all -agentpath:" + library + "=" + optionsWith(recordingOptions(recording)),
                                  (fs::path(work.path()) / (std::string("agent-") + recording)).string());
    EXPECT_EQ(0, run.exitCode) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("OK (2 tests)")) << run.output;
    // Ant's loader of the class path that the Java task runs with does not see the agent's classes. Whether
    // the agent asks it before the JVM exits is up to the scheduler; either way a warning names it.
    const std::string log = logs();
    const size_t line = log.find(leftOut);
    const bool toldAtExit = line != std::string::npos &&
                            log.substr(line, log.find('\n', line) - line).find("org.apache.tools.ant.AntClassLoader: ") !=
                                std::string::npos;
    const bool answered = log.find("warning: class loader that does not see the agent's classes, its classes not "
                                   "instrumented: org.apache.tools.ant.AntClassLoader ") != std::string::npos;
    EXPECT_TRUE(toldAtExit || answered) << log;
  }
}

}  // namespace
