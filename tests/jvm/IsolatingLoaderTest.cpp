#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/jvm/AgentRun.h"
#include "tests/jvm/TracedCalls.h"

// Classes of class loaders that do not delegate to the boot class path, where the agent's Java side is, or
// that may not: they run as they do without the agent, under every recording, and are instrumented as they
// load all the same, their calls reaching the Java side through the gate in java.*, which every loader hands
// to the JDK. The agent never asks a loader anything.

namespace {

const fs::path antLauncher = "/usr/share/ant/bin/ant";
const fs::path groovyJar = "/usr/share/java/groovy.jar";
const fs::path fixtures = TALLYSCOPE_MONITORING_FIXTURES;

class IsolatingLoaderTest : public AgentRunTest {
 protected:
  // The recording's options, with its snapshot at exit written to the test's directory.
  std::string recordingOptions(const std::string& recording) const {
    return "dir=" + snapshotDir().string() + (recording.empty() ? "" : "," + recording);
  }

  void freshDirectories() {
    for (const fs::path& directory : {logDir(), snapshotDir()}) {
      fs::remove_all(directory);
      fs::create_directories(directory);
    }
  }

  // The last tables of the only snapshot.
  snapshotfile::TablesRecord lastTables() {
    const snapshotfile::Snapshot snapshot = onlySnapshot();
    EXPECT_FALSE(snapshot.tableRecords.empty());
    return snapshot.tableRecords.empty() ? snapshotfile::TablesRecord() : snapshot.tableRecords.back();
  }
};

TEST_F(IsolatingLoaderTest, ClassesOfALoaderThatSeesOnlyItselfRunAsWithoutTheAgentAndAreTraced) {
  const ProgramRun plain = runProgram({java, "-cp", programs, "IsolatingLoaders"}, nextOutputPath());
  ASSERT_EQ(0, plain.exitCode) << plain.output;
  ASSERT_NE(std::string::npos, plain.output.find("isolated work: ")) << plain.output;
  const char* const recordings[] = {"", "tracing", "sampling", "alloceach=1", "exceptions=on,monitors",
                                    "disabletracing"};
  for (const char* recording : recordings) {
    SCOPED_TRACE(recording);
    freshDirectories();
    const ProgramRun run = runUnderAgent({"IsolatingLoaders"}, recordingOptions(recording), {"-Xverify:all"});
    EXPECT_EQ(0, run.exitCode) << run.output;
    EXPECT_EQ(plain.output, run.output);
    const std::string log = logs();
    EXPECT_EQ(std::string::npos, log.find("class loader")) << log;
    // Each loader defines IsolatedWork anew; its run() makes 300 objects and sums each.
    if (std::string(recording) == "tracing") {
      EXPECT_EQ(600, tracedCalls(lastTables(), "IsolatedWork.sum")) << log;
    }
  }
}

// A child-first loader, as of a web application, whose work calls back into the application's loader.
TEST_F(IsolatingLoaderTest, AChildFirstLoadersClassesAreInstrumentedAsTheyLoad) {
  const ProgramRun plain = runProgram({java, "-cp", programs, "IsolatingLoaders", "childFirst"}, nextOutputPath());
  ASSERT_EQ(0, plain.exitCode) << plain.output;
  for (const char* recording : {"tracing", "alloceach=1"}) {
    SCOPED_TRACE(recording);
    freshDirectories();
    const ProgramRun run =
        runUnderAgent({"IsolatingLoaders", "childFirst"}, recordingOptions(std::string(recording) + ",onexit=snapshot"));
    EXPECT_EQ(0, run.exitCode) << run.output;
    EXPECT_EQ(programLines(plain.output), programLines(run.output));
    if (std::string(recording) != "tracing") continue;
    EXPECT_EQ(5001, tracedCalls(lastTables(), "HostileWork.call")) << logs();
  }
}

// Twenty child-first loaders, each defining the plugin LP and running it at once under tracing from the
// start: every call of every plugin is recorded where it ran, so the application's helper runs under the
// plugin's step() and never straight under main().
TEST_F(IsolatingLoaderTest, ShortLivedLoadersHaveEveryCallTracedWhereItRan) {
  constexpr int plugins = 20;
  const ProgramRun run =
      runUnderAgent({"IsolatingLoaders", "plugins", std::to_string(plugins)}, recordingOptions("tracing"));
  ASSERT_EQ(0, run.exitCode) << run.output;
  ASSERT_NE(std::string::npos, run.output.find("plugins: 20, help: ")) << run.output;
  const snapshotfile::TablesRecord tables = lastTables();
  EXPECT_EQ(plugins, tracedCalls(tables, "LP.run")) << logs();
  EXPECT_EQ(plugins * 1000, tracedCalls(tables, "LP.step"));
  EXPECT_EQ(plugins * 1000, tracedCallsFrom(tables, "LPHelper.help", Caller::direct, "LP.step"));
  EXPECT_EQ(0, tracedCallsFrom(tables, "LPHelper.help", Caller::direct, "IsolatingLoaders.plugins"));
}

// Groovy compiles each script it evaluates into classes of a loader of its own.
TEST_F(IsolatingLoaderTest, GroovyScriptsEvaluatedAtRunTimeAreTracedWhereTheyRan) {
  if (!fs::exists(groovyJar)) GTEST_SKIP() << "Groovy is not installed (Debian package groovy)";
  const std::vector<std::string> command = {"-cp", groovyJar.string(), "groovy.ui.GroovyMain",
                                            (fixtures / "groovy-scripts" / "Scripts.groovy").string()};
  std::vector<std::string> plainCommand = {java};
  plainCommand.insert(plainCommand.end(), command.begin(), command.end());
  const ProgramRun plain = runProgram(plainCommand, nextOutputPath());
  ASSERT_EQ(0, plain.exitCode) << plain.output;
  freshDirectories();
  std::vector<std::string> agentCommand = {java, "-agentpath:" + library + "=" + optionsWith(recordingOptions("tracing"))};
  agentCommand.insert(agentCommand.end(), command.begin(), command.end());
  const ProgramRun run = runProgram(agentCommand, nextOutputPath());
  ASSERT_EQ(0, run.exitCode) << run.output;
  EXPECT_EQ(plain.output, run.output);
  const snapshotfile::TablesRecord tables = lastTables();
  int64_t scripts = 0;
  int64_t calls = 0;
  for (int script = 1; script <= 20; script++) {
    const std::string name = "Script" + std::to_string(script);
    scripts += tracedCalls(tables, name + ".run");
    calls += tracedCallsFrom(tables, name + ".twice", Caller::above, name + ".run");
  }
  EXPECT_EQ(20, scripts) << logs();
  EXPECT_EQ(20 * 300, calls);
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
    freshDirectories();
    const ProgramRun run = runAnt("-Xverify:all -agentpath:" + library + "=" + optionsWith(recordingOptions(recording)),
                                  (fs::path(work.path()) / (std::string("agent-") + recording)).string());
    EXPECT_EQ(0, run.exitCode) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("OK (2 tests)")) << run.output;
    // Ant's loader of the class path that the Java task runs with does not see the agent's classes: the
    // tests it runs reach them through the gate.
    if (std::string(recording) == "tracing") {
      EXPECT_EQ(1, tracedCalls(lastTables(), "InProcessTest.adds")) << logs();
    }
  }
}

}  // namespace
