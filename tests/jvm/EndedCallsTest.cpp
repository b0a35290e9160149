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
    return attachAndRun(extra, {"ThrowingCalls", mode});
  }

  // Runs the program with its arguments and the name of a file to wait for, which it announces by printing
  // "waiting"; attaches the agent with the private directories and `extra` options, then makes the file.
  ProgramRun attachAndRun(const std::string& extra, const std::vector<std::string>& programAndArguments) {
    const fs::path go = fs::path(work.path()) / "go";
    fs::remove(go);
    std::vector<std::string> command{java, "-Xverify:all", "-cp", programs};
    command.insert(command.end(), programAndArguments.begin(), programAndArguments.end());
    command.push_back(go.string());
    ChildProcess target(command, nextOutputPath());
    if (!target.awaitOutput("waiting")) throw std::runtime_error("the program never waited:\n" + target.output());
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

// Calls through Method.invoke, a method handle's invokeExact and a test runner's reflective calls, inside
// which an exception is thrown and caught, count once, on the paths that ran, however tracing started: from
// the launch (with the JVM's exception events), later through the Java side, or with an attach (both
// without them). The very first such call is among them: the JDK's set-up leaves its caller's frame without
// a line at its entry, and the stack read again after the exception gives that frame its line.
TEST_F(EndedCallsTest, CallsThroughReflectionThatCatchCountOnceHoweverTracingStarted) {
  const struct {
    const char* name;
    const char* options;
  } roads[] = {{"launch", "tracing"}, {"late", ""}, {"attached", "tracing"}};
  // The calls of each method on all its paths; a method with a caller is called once by each of the
  // caller's calls, on each of the caller's paths. The JDK changes its road for a Method after 15 calls,
  // so that one method may have two paths.
  struct Expected {
    const char* method;
    int64_t calls;
    const char* caller;
  };
  const struct {
    const char* name;
    std::vector<Expected> expected;
  } shapes[] = {
      {"firstInvoke",
       {{"ReflectiveCalls.own", 1, ""},
        {"ReflectiveCalls.thrower", 1, "ReflectiveCalls.own"},
        {"ReflectiveCalls.busy", 1, "ReflectiveCalls.own"}}},
      {"everyInvoke", {{"ReflectiveCalls.work", 300, ""}, {"ReflectiveCalls.busy", 300, "ReflectiveCalls.work"}}},
      {"invokeExact", {{"ReflectiveCalls.work", 300, ""}, {"ReflectiveCalls.busy", 300, "ReflectiveCalls.work"}}},
      {"runner",
       {{"ReflectiveCalls.runTests", 1, ""},
        {"ReflectiveCalls$Tests.testCatches", 1, ""},
        {"ReflectiveCalls$Tests.testFails", 1, ""},
        {"ReflectiveCalls$Tests.testPasses", 1, ""},
        {"ReflectiveCalls.thrower", 1, "ReflectiveCalls$Tests.testCatches"},
        {"ReflectiveCalls.busy", 3, "ReflectiveCalls$Tests.testCatches"},
        {"ReflectiveCalls.busy", 3, "ReflectiveCalls$Tests.testFails"},
        {"ReflectiveCalls.busy", 3, "ReflectiveCalls$Tests.testPasses"}}},
  };
  const auto check = [&](const char* road, const char* options, const char* shape, const std::vector<Expected>& all) {
    fs::remove_all(snapshotDir());
    const std::vector<std::string> program{"ReflectiveCalls", shape, road};
    const ProgramRun run = std::string(road) == "attached" ? attachAndRun(snapshotOptions(options), program)
                                                           : runUnderAgent(program, snapshotOptions(options));
    ASSERT_EQ(0, run.exitCode) << run.output;
    ASSERT_NE(std::string::npos, run.output.find("\ndone")) << run.output;
    const snapshotfile::Snapshot snapshot = onlySnapshot();
    ASSERT_FALSE(snapshot.tableRecords.empty());
    const ProfileTables tables({&snapshot.tableRecords.back().tables});
    const int32_t main = tables.threadNumber("main");
    ASSERT_GT(main, 0);

    std::map<std::string, std::map<std::string, int64_t>> expected;
    for (const Expected& each : all) {
      const std::map<std::string, int64_t> calls = callsByPath(tables, main, each.method);
      if (*each.caller != '\0') {
        for (const auto& [path, count] : callsByPath(tables, main, each.caller)) {
          expected[each.method][path + ">" + each.method] += count;
        }
        continue;
      }
      int64_t total = 0;
      for (const auto& [path, count] : calls) {
        total += count;
        // Nothing here recurses: a method twice on a path is a frame the real stack never had.
        EXPECT_EQ("", repeatedMethod(path)) << path;
      }
      EXPECT_EQ(each.calls, total) << each.method << ": " << testing::PrintToString(calls);
    }
    for (const Expected& each : all) {
      if (*each.caller == '\0') continue;
      const std::map<std::string, int64_t> calls = callsByPath(tables, main, each.method);
      int64_t total = 0;
      for (const auto& [path, count] : calls) total += count;
      EXPECT_EQ(each.calls, total) << each.method;
      EXPECT_EQ(expected[each.method], calls) << each.method;
    }
  };
  for (const auto& road : roads) {
    for (const auto& shape : shapes) {
      SCOPED_TRACE(std::string(shape.name) + ", " + road.name);
      check(road.name, road.options, shape.name, shape.expected);
    }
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

// After an attach, a loop that was running when tracing began keeps its frame and its one call, with the
// calls it makes below it, though a class loaded afterwards is traced before the loop's own class is
// instrumented, so that the thread's first read of its stack leaves the loop out.
TEST_F(EndedCallsTest, AfterAnAttachARunningLoopKeepsItsCallAndItsCallees) {
  const ProgramRun run = attachAndRun(snapshotOptions("tracing"), std::vector<std::string>{"AttachedRounds"});
  ASSERT_EQ(0, run.exitCode) << run.output;
  ASSERT_NE(std::string::npos, run.output.find("rounds done")) << run.output;
  const snapshotfile::Snapshot snapshot = onlySnapshot();
  ASSERT_FALSE(snapshot.tableRecords.empty());
  const ProfileTables tables({&snapshot.tableRecords.back().tables});
  const int32_t main = tables.threadNumber("main");
  ASSERT_GT(main, 0);

  const std::string rounds = "AttachedRounds.main>AttachedRounds.rounds";
  EXPECT_EQ((std::map<std::string, int64_t>{{"AttachedRounds.main", 1}}), callsByPath(tables, main, "AttachedRounds.main"));
  EXPECT_EQ((std::map<std::string, int64_t>{{rounds, 1}}), callsByPath(tables, main, "AttachedRounds.rounds"));
  for (const char* callee : {"AttachedRounds.insert", "AttachedRounds.query"}) {
    int64_t calls = 0;
    for (const auto& [path, count] : callsByPath(tables, main, callee)) {
      EXPECT_EQ(rounds + ">" + callee, path);
      calls += count;
    }
    EXPECT_GE(calls, 200) << callee;
  }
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
