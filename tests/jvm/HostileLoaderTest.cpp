#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/jvm/AgentRun.h"
#include "tests/jvm/TracedCalls.h"

// Class loaders that are legal but unkind (tests/jvm/programs/HostileLoaders.java): whatever a loader
// does, a program runs under the agent as it runs without it, in every mode and under an attach, with the
// same output and exit code and within its run's time limit (a run that hangs ends with its threads'
// stacks). No thread of the agent ever runs a loader's code, and their classes are instrumented as they
// load all the same.

namespace {

// Far beyond what a case takes, loaded machine or not: the longest, "deep" under allocation recording
// (a stack of up to 1024 frames for every allocation of every attempt to load at the bottom of a full
// stack), takes 6 s on a quiet machine and 17 to 99 s beside two busy loops per core, as the compilers'
// lag changes how many attempts fail for want of stack.
constexpr std::chrono::seconds runLimit{300};
const char* const modes[] = {"", "tracing", "alloceach=1"};

// The JVM's own notice, on its standard error stream, when an attach appends to the boot class path of a
// JVM that shares classes from an archive.
std::vector<std::string> withoutSharingNotice(std::vector<std::string> lines) {
  const std::string notice = "warning: Sharing is only supported for boot loader classes";
  lines.erase(std::remove_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.find(notice) != std::string::npos; }),
              lines.end());
  return lines;
}

class HostileLoaderTest : public AgentRunTest {
 protected:
  const fs::path go = fs::path(work.path()) / "go";

  void freshDirectories() {
    for (const fs::path& directory : {logDir(), snapshotDir()}) {
      fs::remove_all(directory);
      fs::create_directories(directory);
    }
    fs::remove(go);
  }

  // The mode's options, with a snapshot at exit under tracing.
  std::string modeOptions(const std::string& mode) const {
    return mode == "tracing" ? "tracing,onexit=snapshot,dir=" + snapshotDir().string() : mode;
  }

  // A case that waits for the file `go` (the attach case, or one given it) under an attach with `options`
  // when given, else without the agent.
  ProgramRun runAttachCase(const std::string* options, const std::string& name = "attach") {
    ChildProcess target({java, "-cp", programs, "HostileLoaders", name, go.string()}, nextOutputPath());
    if (!target.awaitOutput("waiting", runLimit)) return {target.wait(), target.output()};
    if (options != nullptr) {
      // jcmd reads an unquoted "key=value" argument as a named argument of its own.
      const ProgramRun attach = runProgram(
          {TALLYSCOPE_JCMD, std::to_string(target.id()), "JVMTI.agent_load", library, "\"" + *options + "\""},
          nextOutputPath(), {}, runLimit);
      EXPECT_NE(std::string::npos, attach.output.find("return code: 0")) << attach.output;
      // The JVM's one attach listener is free again: the process can still be looked into.
      const ProgramRun threads =
          runProgram({TALLYSCOPE_JCMD, std::to_string(target.id()), "Thread.print"}, nextOutputPath(), {}, runLimit);
      if (name == "attach") {
        EXPECT_NE(std::string::npos, threads.output.find("\"loader holder\"")) << threads.output;
      }
    }
    writeWhole(go, "");
    const int exitCode = target.wait(runLimit);
    return {exitCode, target.output()};
  }
};

TEST_F(HostileLoaderTest, EachCaseRunsAsItDoesWithoutTheAgentInEveryMode) {
  // HostileWork is instrumented as it loads, whatever loader defines it: tracing counts each of its calls.
  const char* const cases[] = {"registry", "archive", "synthesizing", "interrupt",       "slow",
                               "deep",     "subloader", "lockOrders", "oneLoadingThread"};
  for (const std::string name : cases) {
    SCOPED_TRACE(name);
    const ProgramRun plain = runProgram({java, "-cp", programs, "HostileLoaders", name}, nextOutputPath(), {}, runLimit);
    ASSERT_EQ(0, plain.exitCode) << plain.output;
    ASSERT_NE(std::string::npos, plain.output.find("hostile work: ")) << plain.output;
    for (int round = 0; round < repeatedRuns(); round++) {
      for (const char* mode : modes) {
        SCOPED_TRACE(std::string(mode) + ", run " + std::to_string(round));
        freshDirectories();
        const ProgramRun run = runUnderAgent({"HostileLoaders", name}, modeOptions(mode), {}, {}, runLimit);
        EXPECT_EQ(0, run.exitCode) << run.output;
        EXPECT_EQ(programLines(plain.output), programLines(run.output)) << run.output;
        if (std::string(mode) != "tracing" || run.exitCode != 0) continue;
        const snapshotfile::Snapshot snapshot = onlySnapshot();
        ASSERT_FALSE(snapshot.tableRecords.empty());
        EXPECT_EQ(5001, tracedCalls(snapshot.tableRecords.back(), "HostileWork.call")) << logs();
      }
    }
  }
}

// A loader whose monitor a thread of the program holds, and one whose lookup waits for the program, while
// the agent attaches: the attach neither waits for them nor hands them a name. And loaders that the program
// locks in an order of its own, while the agent attaches and the program then runs on: no thread but the
// program's ever takes their locks.
TEST_F(HostileLoaderTest, AnAttachWaitsForNoLoader) {
  for (const std::string name : {"attach", "lockOrders", "oneLoadingThread"}) {
    SCOPED_TRACE(name);
    freshDirectories();
    const ProgramRun plain = runAttachCase(nullptr, name);
    ASSERT_EQ(0, plain.exitCode) << plain.output;
    for (int run = 0; run < repeatedRuns(); run++) {
      for (const char* mode : modes) {
        SCOPED_TRACE(std::string(mode) + ", run " + std::to_string(run));
        freshDirectories();
        const std::string options = optionsWith(modeOptions(mode));
        const ProgramRun attached = runAttachCase(&options, name);
        EXPECT_EQ(0, attached.exitCode) << attached.output;
        EXPECT_EQ(programLines(plain.output), withoutSharingNotice(programLines(attached.output)));
      }
    }
  }
}

}  // namespace
