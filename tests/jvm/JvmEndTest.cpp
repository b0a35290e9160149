#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "tests/jvm/AgentRun.h"
#include "tests/jvm/ExitRuns.h"

// The JVM's end as the agent knows it: only the thread that ends the JVM takes the exit's hold on
// collections, not a thread whose Thread.exit() failed, after which the JVM posts its end all the same
// (tests/jvm/programs/FailedThreadExits.java). A hold taken then would stop the program's collections
// for seconds while it goes on working, and the JVM's real end would go unprotected.

namespace {

using JvmEndTest = AgentRunTest;

TEST_F(JvmEndTest, AThreadWhoseThreadExitFailedHoldsNoCollectionOffAndTheJvmsEndIsProtected) {
  const struct {
    const char* failure;
    const char* way;
    int exitCode;
  } cases[] = {{"fullheap", "exit", 3}, {"fullheap", "return", 0}, {"refusedgroup", "exit", 3},
               {"refusedgroup", "return", 0}};
  for (const auto& run : cases) {
    SCOPED_TRACE(std::string(run.failure) + " " + run.way);
    fs::remove_all(logDir());
    fs::create_directories(logDir());
    const ProgramRun finished =
        runUnderAgent({"FailedThreadExits", run.failure, run.way}, "", {"-Xmx64m", "-Xlog:gc"});
    ASSERT_EQ(run.exitCode, finished.exitCode) << finished.output;
    ASSERT_NE(std::string::npos, finished.output.find("ended " + std::string(run.failure))) << finished.output;
    // A collection that a JNI critical region held off runs once the region is left, named so.
    EXPECT_EQ(std::string::npos, finished.output.find("GCLocker Initiated GC"))
        << "the program's collections were held off:\n"
        << finished.output;
    const std::string log = logs();
    EXPECT_EQ(1u, occurrences(log, "exit: critical region held and dead tags dropped")) << log;
    EXPECT_TRUE(containsInOrder(log, {"exit: critical region held", "vmDeath: 1", "exit: ObjectFree events drained"}))
        << log;
    EXPECT_EQ(std::string::npos, log.find("warning: exit")) << log;
  }
}

// A program that leaves while a daemon thread works in JNI critical regions (tests/jvm/programs/
// CriticalAtExit.java), which hold off collections as the exit's hold does: the exit takes its hold all the
// same, and no longer than a run that hangs.
TEST_F(JvmEndTest, AnExitBesideTheProgramsCriticalRegionsIsProtectedAndEnds) {
  for (const LeavingWay& way : {leavingWays[0], leavingWays[2], leavingWays[5]}) {
    SCOPED_TRACE(way.name);
    fs::remove_all(logDir());
    fs::create_directories(logDir());
    const ProgramRun run = runUnderAgent({"CriticalAtExit", way.name}, "alloceach=1", {}, {}, exitRunTimeLimit);
    EXPECT_EQ(way.exitCode, run.exitCode) << run.output;
    const std::string log = logs();
    EXPECT_TRUE(containsInOrder(log, {"exit: critical region held", "vmDeath: 1"})) << log;
    EXPECT_EQ(std::string::npos, log.find("warning: exit")) << log;
  }
}

// ZGC stops its collector's threads before the JVM's death: from then on an allocation that needs a
// collection waits for good. A program whose last Java code fills its heap (tests/jvm/programs/
// FullHeapAtExit.java) leaves the agent's exit work no room: the snapshot on exit, named, written and
// logged, and the classes linked for a memory snapshot must allocate nothing from the heap then, and the
// run ends (a hung one is killed at the limit, its stacks in its output). The long form repeats each case.
TEST_F(JvmEndTest, AnExitWithTheHeapFullUnderZgcWritesTheSnapshotOnExitAndEnds) {
  const struct {
    const char* way;
    int exitCode;
    const char* options;
  } cases[] = {{"exit", 3, "onexit=snapshot"},
               {"return", 0, "onexit=snapshot"},
               {"exit", 3, "onexit=snapshot,alloceach=1"},
               {"return", 0, "onexit=snapshot,alloceach=1"}};
  const int runs = exitRunCount(1) * int(std::size(cases));
  for (int i = 0; i < runs; i++) {
    const auto& leaving = cases[i % std::size(cases)];
    SCOPED_TRACE(std::string(leaving.way) + " " + leaving.options + " run " + std::to_string(i));
    fs::remove_all(logDir());
    fs::create_directories(logDir());
    fs::remove_all(snapshotDir());
    const ProgramRun run =
        runUnderAgent({"FullHeapAtExit", leaving.way}, std::string(leaving.options) + ",dir=" + snapshotDir().string(),
                      {"-XX:+UseZGC", "-Xmx64m"}, {}, exitRunTimeLimit);
    ASSERT_EQ(leaving.exitCode, run.exitCode) << run.output;
    const std::string log = logs();
    ASSERT_EQ(1u, snapshots().size()) << log;
    EXPECT_TRUE(containsInOrder(log, {"Snapshot on exit written: " + snapshots()[0].string(),
                                      "exit: no collection ran from the program's end until the heap was captured",
                                      "vmDeath: OK"}))
        << log;
    EXPECT_NO_THROW(onlySnapshot());
  }
}

}  // namespace
