#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/jvm/AgentRun.h"
#include "tests/jvm/ProfileTables.h"
#include "tests/jvm/TracedCalls.h"
#include "tests/support/JvmLauncher.h"
#include "tests/support/SnapshotReader.h"

// CPU tracing of calls that an exception ends, in real JVMs: the call tree keeps the program's own shape
// whether tracing starts with the JVM, later through the Java side, or with an agent attached to the
// running JVM (which gives no exception events), and calls made through reflection keep one path.

namespace {

using namespace profiletables;

// The calls of `method` on the thread, by their path of methods from the outermost traced frame
// ("ThrowingCalls.parseAll>ThrowingCalls.parse"), summed over the lines they were called from.
std::map<std::string, int64_t> callsByPath(const ProfileTables& tables, int32_t thread, const std::string& method) {
  std::map<std::string, int64_t> calls;
  for (const auto& [frame, row] : tables.cpuRowsOfThread(thread)) {
    if (tables.methodOf(frame) != method) continue;
    std::string path;
    for (const std::string& step : tables.pathOf(frame)) {
      if (step != "own.<<own>>") path += (path.empty() ? "" : ">") + step;
    }
    calls[path] += row->values[1];
  }
  return calls;
}

// The first method that a path ("A.x>B.y") names twice, empty when none.
std::string repeatedMethod(const std::string& path) {
  std::set<std::string> seen;
  std::istringstream steps(path);
  for (std::string step; std::getline(steps, step, '>');) {
    if (!seen.insert(step).second) return step;
  }
  return "";
}

class EndedCallsTest : public AgentRunTest {
 protected:
  std::string snapshotOptions(const std::string& extra) const {
    return "dir=" + snapshotDir().string() + ",onexit=snapshot" + (extra.empty() ? "" : "," + extra);
  }

  // Runs ThrowingCalls in `mode` ("attached" and the like), attaches the agent with the private directories
  // and `extra` options, then lets the program go on.
  ProgramRun attachAndRun(const std::string& extra, const std::string& mode = "attached") {
    const fs::path go = fs::path(work.path()) / "go";
    fs::remove(go);
    ChildProcess target({java, "-Xverify:all", "-cp", programs, "ThrowingCalls", mode, go.string()}, nextOutputPath());
    if (!target.awaitOutput("waiting")) throw std::runtime_error("ThrowingCalls never waited:\n" + target.output());
    // jcmd reads an unquoted "key=value" argument as a named argument of its own.
    const ProgramRun attach = runProgram(
        {TALLYSCOPE_JCMD, std::to_string(target.id()), "JVMTI.agent_load", library, "\"" + optionsWith(extra) + "\""},
        nextOutputPath());
    EXPECT_NE(std::string::npos, attach.output.find("return code: 0")) << attach.output;
    writeWhole(go, "");
    ProgramRun run;
    // A bound that only a hang reaches.
    run.exitCode = target.wait();
    run.output = target.output();
    return run;
  }
};

TEST_F(EndedCallsTest, CallsEndedByAnExceptionCloseHoweverTracingStarted) {
  const std::string parseAll = "ThrowingCalls.parseAll";
  const std::string parse = "ThrowingCalls.parse";
  // Only a start with "tracing" or "exceptions=" asks for the JVM's exception events, and an attach gets
  // none: without them the ended calls are found from the stack.
  const struct {
    const char* name;
    bool attached;
    const char* mode;
    const char* options;
    bool byStack;
  } starts[] = {
      {"from the start", false, "parse", "tracing", false},
      {"later through the Java side", false, "late", "", true},
      {"later, with exception events", false, "late", "exceptions=off", false},
      {"from the start without exception events", false, "parse", "tracing,exceptions=disable", true},
      {"without exception events, then by reflection", false, "parseThenReflect", "tracing,exceptions=disable",
       true},
      {"after an attach", true, "attached", "tracing", true},
  };
  for (const auto& start : starts) {
    SCOPED_TRACE(start.name);
    fs::remove_all(snapshotDir());
    fs::remove_all(logDir());
    fs::create_directories(logDir());
    const ProgramRun run = start.attached ? attachAndRun(snapshotOptions(start.options))
                                          : runUnderAgent({"ThrowingCalls", start.mode}, snapshotOptions(start.options));
    ASSERT_EQ(0, run.exitCode) << run.output;
    ASSERT_NE(std::string::npos, run.output.find("failures 1250\ndone")) << run.output;
    const snapshotfile::Snapshot snapshot = onlySnapshot();
    ASSERT_FALSE(snapshot.tableRecords.empty());
    const ProfileTables tables({&snapshot.tableRecords.back().tables});
    const int32_t main = tables.threadNumber("main");
    ASSERT_GT(main, 0);

    // One flat path: no call of parse below another.
    const std::map<std::string, int64_t> calls = callsByPath(tables, main, parse);
    EXPECT_EQ((std::map<std::string, int64_t>{{"ThrowingCalls.main>" + parseAll + ">" + parse, 5000}}), calls);

    const std::string log = logs();
    const std::string repaired = "CPU tracing: no exception events from the JVM; calls that an exception ends are "
                                 "closed by handlers in the instrumented methods";
    EXPECT_EQ(start.byStack ? 1u : 0u, occurrences(log, repaired)) << log;

    // Called through frames of no traced method after an ended call: beside parse, not below it.
    if (std::string(start.mode) == "parseThenReflect") {
      int64_t busy = 0;
      for (const auto& [path, count] : callsByPath(tables, main, "ThrowingCalls.busy")) {
        EXPECT_EQ(std::string::npos, path.find(parse + ">")) << path;
        EXPECT_EQ("", repeatedMethod(path)) << path;
        busy += count;
      }
      EXPECT_EQ(1250, busy);
    }
  }
}

// Method.invoke reaches work through the JDK's accessors: first through a native one, then through one
// it generates. A NumberFormatException caught inside one call of work, before, at and after that switch,
// leaves every call of work and busy on the paths of the calls' own stacks, with exact counts.
TEST_F(EndedCallsTest, ReflectiveCallsKeepTheirPathsAroundACaughtException) {
  for (const char* throwing : {"3", "15", "100"}) {
    SCOPED_TRACE(std::string("throwing in call ") + throwing);
    fs::remove_all(snapshotDir());
    const ProgramRun run = runUnderAgent({"ThrowingCalls", "reflective", throwing}, snapshotOptions("tracing"));
    ASSERT_EQ(0, run.exitCode) << run.output;
    ASSERT_NE(std::string::npos, run.output.find("failures 1\ndone")) << run.output;
    const snapshotfile::Snapshot snapshot = onlySnapshot();
    ASSERT_FALSE(snapshot.tableRecords.empty());
    const ProfileTables tables({&snapshot.tableRecords.back().tables});
    const int32_t main = tables.threadNumber("main");
    ASSERT_GT(main, 0);

    const std::map<std::string, int64_t> works = callsByPath(tables, main, "ThrowingCalls.work");
    std::map<std::string, int64_t> expectedBusy;
    int64_t total = 0;
    for (const auto& [path, calls] : works) {
      total += calls;
      expectedBusy[path + ">ThrowingCalls.busy"] = calls;
      // Nothing here recurses: a method twice on a path is a frame the real stack never had.
      EXPECT_EQ("", repeatedMethod(path)) << path;
    }
    EXPECT_EQ(300, total);
    EXPECT_EQ(expectedBusy, callsByPath(tables, main, "ThrowingCalls.busy"));
  }
}

// After an attach, a caller that ran before the agent came catches the exceptions of its callees and
// calls on: every call counts once, on one path, the caller's own frame, read from the stack, never again;
// and a method called through reflection that catches an exception of its own keeps its count.
TEST_F(EndedCallsTest, AfterAnAttachCallsAroundCaughtExceptionsCountOnce) {
  const ProgramRun run = attachAndRun(snapshotOptions("tracing"), "attachedCaller");
  ASSERT_EQ(0, run.exitCode) << run.output;
  ASSERT_NE(std::string::npos, run.output.find("failures 400\ndone")) << run.output;
  const snapshotfile::Snapshot snapshot = onlySnapshot();
  ASSERT_FALSE(snapshot.tableRecords.empty());
  const ProfileTables tables({&snapshot.tableRecords.back().tables});
  const int32_t main = tables.threadNumber("main");
  ASSERT_GT(main, 0);

  const std::string caller = "ThrowingCalls.main>ThrowingCalls.caller";
  EXPECT_EQ((std::map<std::string, int64_t>{{caller, 1}}), callsByPath(tables, main, "ThrowingCalls.caller"));
  EXPECT_EQ((std::map<std::string, int64_t>{{caller + ">ThrowingCalls.thrower", 100}}),
            callsByPath(tables, main, "ThrowingCalls.thrower"));
  EXPECT_EQ((std::map<std::string, int64_t>{{caller + ">ThrowingCalls.after", 100}}),
            callsByPath(tables, main, "ThrowingCalls.after"));
  int64_t works = 0;
  for (const auto& [path, calls] : callsByPath(tables, main, "ThrowingCalls.catchingWork")) {
    EXPECT_EQ(0u, path.find(caller + ">java.lang.reflect.Method.invoke>")) << path;
    EXPECT_EQ("", repeatedMethod(path)) << path;
    works += calls;
  }
  EXPECT_EQ(300, works);
}

// Eight threads throw through recursions up to 750 calls deep after an attach: the program's own output,
// in a time that only a hang exceeds.
TEST_F(EndedCallsTest, DeepRecursionsThrowingAfterAnAttachEndAsTheyDoWithoutTheAgent) {
  const ProgramRun run = attachAndRun(snapshotOptions("tracing"), "attachedDeep");
  ASSERT_EQ(0, run.exitCode) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("deep 119849\ndone")) << run.output;
  const snapshotfile::Snapshot snapshot = onlySnapshot();
  ASSERT_FALSE(snapshot.tableRecords.empty());
  const snapshotfile::TablesRecord& tables = snapshot.tableRecords.back();
  // Each descent once from the thread's body, every call of it once: the depths reached and the bottoms.
  EXPECT_EQ(8 * 40, tracedCallsFrom(tables, "ThrowingCalls.descend", Caller::direct, "ThrowingCalls.lambda$deep$0"));
  EXPECT_EQ(119849 + 8 * 40, tracedCalls(tables, "ThrowingCalls.descend"));
}

}  // namespace
