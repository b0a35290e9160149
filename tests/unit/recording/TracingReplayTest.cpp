/*
 * Tests replaying traced-call records into a thread's "cpu_profiling" rows. Records are built as
 * vectors of 32-bit words, with 64-bit times split into low and high halves. They are appended to
 * a ThreadInfo and replayed in one processThreadEvents call, and the rows are read back keyed by
 * frame paths such as "main/work:12". A table-driven test checks the rows, the current frame, the
 * open calls' start times and the warnings for each kind of record, including stale epochs and
 * excluded methods. Later tests charge and restart open calls directly, around table replies,
 * around a write and at a clear of CPU data. Fresh processes check option-driven line tracing,
 * debug logging and time-jump warnings.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/capture/Clears.h"
#include "agent/capture/TableRequest.h"
#include "agent/db/CodePointKey.h"
#include "agent/db/DB.h"
#include "agent/platform/Clocks.h"
#include "agent/recording/FrameTree.h"
#include "agent/recording/MethodFilterFlags.h"
#include "agent/recording/MethodStore.h"
#include "agent/recording/ThreadEvents.h"
#include "agent/recording/ThreadInfo.h"
#include "agent/recording/ThreadRegistry.h"
#include "agent/recording/TracingReplay.h"
#include "agent/recording/YNodeTree.h"
#include "agent/state/AgentFlags.h"
#include "agent/state/Options.h"
#include "tests/support/FreshProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/ScopedValue.h"
#include "tests/support/TableReplyReader.h"
#include "tests/support/TestDatabase.h"

// Traced entries and exits replayed from a thread's buffer into "cpu_profiling" rows: synthetic records
// of kinds 1 to 3 go through ThreadInfo::appendEvent and processThreadEvents, as the entry natives'
// records do.

namespace {

using namespace std::chrono_literals;

class ScopedProfilingFlags {
 public:
  // Swaps the global profiling mode in and keeps the old one, so the destructor restores it even
  // when an ASSERT leaves the test early. Copying is deleted so the restore happens only once.
  explicit ScopedProfilingFlags(uint64_t value) : old(profilingFlags.exchange(value)) {}
  ~ScopedProfilingFlags() { profilingFlags.store(old); }
  ScopedProfilingFlags(const ScopedProfilingFlags&) = delete;
  ScopedProfilingFlags& operator=(const ScopedProfilingFlags&) = delete;

 private:
  const uint64_t old;
};

// A record of the thread registry's live set for a test's length.
class LiveThread {
 public:
  explicit LiveThread(ThreadInfo* thread) : thread(thread) {
    // The live set is keyed by the ThreadInfo's address. Tests that charge or restart the open
    // calls of live threads need this entry to be visited.
    threadRegistry().liveThreads.add(reinterpret_cast<int64_t>(thread));
  }
  // Declared after the thread's unique_ptr in each test, so this runs first and the address leaves
  // the set before the ThreadInfo is freed.
  ~LiveThread() { threadRegistry().liveThreads.remove(reinterpret_cast<int64_t>(thread)); }
  LiveThread(const LiveThread&) = delete;
  LiveThread& operator=(const LiveThread&) = delete;

 private:
  ThreadInfo* const thread;
};

using Record = std::vector<uint32_t>;

// Goes through uint64_t so a negative value keeps its bit pattern. For example, 5000000000 splits
// into low 705032704 and high 1.
uint32_t low(int64_t value) { return uint32_t(uint64_t(value)); }
uint32_t high(int64_t value) { return uint32_t(uint64_t(value) >> 32); }

// Word layout: kind, frame-tree node, wall time low and high, CPU time low and high, epoch. The
// node names the whole current stack, and each open call starts on its own method's clock.
Record tracedStack(int32_t node, int64_t wallNs, int64_t cpuNs, int32_t epoch) {
  return {eventTracedStack, uint32_t(node), low(wallNs), high(wallNs), low(cpuNs), high(cpuNs), uint32_t(epoch)};
}
Record entered(int32_t method, int64_t startNs, int32_t epoch, int32_t line = 0) {
  return {eventMethodEntry, uint32_t(method), low(startNs), high(startNs), uint32_t(epoch), uint32_t(line)};
}
// Word layout: kind, method, exit time low and high, epoch; an exit carries no line.
Record exited(int32_t method, int64_t exitNs, int32_t epoch) {
  return {eventMethodExit, uint32_t(method), low(exitNs), high(exitNs), uint32_t(epoch)};
}

// What a thread's "cpu_profiling" row of a frame holds.
struct Charge {
  // Nanoseconds charged to the frame.
  int64_t time;
  // Number of calls counted for the frame.
  int64_t count;
  // Lets EXPECT_EQ compare whole maps of charges.
  bool operator==(const Charge& o) const { return time == o.time && count == o.count; }
};
// Makes gtest print a mismatched charge as "{time ns, count}".
std::ostream& operator<<(std::ostream& out, const Charge& c) {
  return out << "{" << c.time << " ns, " << c.count << "}";
}

// The methods main, work and leaf; io, a wall-time method; two methods the adaptive filter excluded.
class TracingReplay : public DatabaseTest {
 protected:
  void SetUp() override {
    main = method("main");
    work = method("work");
    leaf = method("leaf");
    io = method("io");
    excluded = method("excluded");
    excludedInner = method("excludedInner");
    // io is marked as a wall-time method, so its open calls are timed by the wall clock while the
    // others use the CPU clock.
    database->methods.getRow(io, false)->flags |= methodWallTime;
    // Both methods are marked as excluded by the adaptive filter; exits pass over their open calls
    // without charging them.
    for (int32_t m : {excluded, excludedInner}) database->methods.getRow(m, false)->flags |= methodAdaptiveExcluded;
  }

  int32_t method(const char* name) {
    // All the methods share one class and signature. The name is kept by id so pathOf can print
    // it.
    const int32_t id = getOrCreateMethod("test.Traced", name, "()", "void", "Traced.java", false);
    names[id] = name;
    return id;
  }

  std::unique_ptr<ThreadInfo> makeThread(ThreadHandle handle = 0) {
    // A handle of 0 gives the thread no clock of its own. Tests that need real CPU time pass
    // getCurrentThreadHandle().
    return std::make_unique<ThreadInfo>(YString("worker"), YString("main"), handle, 0, nullptr, false);
  }

  // The node of the methods' stack, outermost first, in the thread's node tree.
  int32_t node(ThreadInfo& thread, std::initializer_list<int32_t> stack) {
    // getChildByKey adds a missing child, so asking for a stack also builds it.
    YNodeTree& tree = *getThreadNodeTree(&thread);
    int32_t current = 0;
    // Starts from node 0, the root, and takes the child keyed by each method in turn.
    for (int32_t m : stack) current = tree.getChildByKey(current, m);
    return current;
  }
  // The frame of the methods' stack without lines, made when missing.
  static int32_t frame(std::initializer_list<int32_t> stack) {
    int32_t current = 0;
    for (int32_t m : stack) current = getOrCreateChildFrame(current, m, 0);
    return current;
  }

  void replay(ThreadInfo& thread, const std::vector<Record>& records) {
    // Every record is appended before anything is processed, so all of them are replayed in one
    // batch and in order.
    for (const Record& record : records) thread.appendEvent(record.data(), int32_t(record.size()), false);
    processThreadEvents(&thread, held);
  }

  // "main/work:12" for the frame of work called from line 12 of main; "" for the root, "-1" for none.
  std::string pathOf(int32_t frameId) {
    // A negative id, such as a current traced frame of -1, prints as "-1". Frame 0 skips the loop
    // and prints as "".
    if (frameId < 0) return "-1";
    std::string path;
    // Walks parent links up to, but not including, the root frame 0, putting each method in front
    // of the path built so far.
    for (int32_t f = frameId; f >= 1; f = database->frames.findRow(f)->parent) {
      const int32_t key = database->frames.findRow(f)->codePointKey;
      std::string step = names[getFrameMethod(f)];
      if (isCompactCodePointKey(key)) step += ":" + std::to_string(compactCodePointLine(key));
      path = path.empty() ? step : step + "/" + path;
    }
    return path;
  }

  // Every "cpu_profiling" row of the thread, by the path of its frame.
  std::map<std::string, Charge> rowsOf(const ThreadInfo& thread) {
    std::map<std::string, Charge> rows;
    // A cpu_profiling row's index is the id of its thread-frame pair, so that pair gives the row's
    // thread and frame.
    database->cpuProfiling.forEachRow([&](int64_t index, const CpuProfilingRecord& row) {
      const ThreadFrameRecord* pair = database->threadFrames.findRow(index);
      // Skips rows with a stamp below 1 and rows of other threads, so each test sees only its own
      // thread's charged rows.
      if (row.stamp < 1 || pair == nullptr || pair->threadNumber != thread.threadNumber) return;
      rows[pathOf(pair->frameId)] = {row.time, row.invocationCount};
    });
    return rows;
  }

  // Read once when the fixture is built. The cases use it as the current epoch and one less as a
  // stale epoch.
  const int32_t epoch = tracingEpoch.load();
  int32_t main = 0, work = 0, leaf = 0, io = 0, excluded = 0, excludedInner = 0;
  std::map<int32_t, std::string> names;
};

std::string decimal(int64_t value) { return std::to_string(value); }

}  // namespace

TEST_F(TracingReplay, RecordsBecomeFramesCountsAndTimes) {
  // `old` is one epoch behind, so records carrying it are stale.
  const int32_t e = epoch, old = epoch - 1;
  struct Case {
    const char* name;
    std::vector<Record> records;
    std::map<std::string, Charge> rows;
    std::string frame;             // the current traced frame's path afterwards
    std::vector<uint64_t> starts;  // the open calls' start times afterwards
    std::vector<std::string> log;
    // Tracing is on unless a case says otherwise.
    uint64_t mode = PROFILING_CPU_TRACING;
    // When true, every method counts as wall time, not just io.
    bool allWallTime = false;
  };
  // Node ids depend only on the order nodes are made in. A probe thread makes them once, and each
  // case's fresh thread must repeat that order (checked by the ASSERTs in the loop).
  const std::unique_ptr<ThreadInfo> probe = makeThread();
  // The nodes of a thread's tree depend only on the order they are made in, which each case repeats.
  const auto stackNode = [&](std::initializer_list<int32_t> stack) { return node(*probe, stack); };
  const int32_t mainNode = stackNode({main});
  const int32_t workNode = stackNode({main, work});
  const int32_t ioWorkNode = stackNode({main, io, work});
  const int32_t leafNode = stackNode({main, leaf});
  const int32_t excludedNode = stackNode({excluded});
  const int32_t workLeafNode = stackNode({main, work, leaf});
  const int32_t ioWorkLeafNode = stackNode({main, io, work, leaf});
  // The stack read again below work, whose entry took no line, now showing it called from line 12 of main.
  const auto workAtLineLeaf = [&](ThreadInfo& thread) {
    YNodeTree& tree = *getThreadNodeTree(&thread);
    return tree.getChildByKey(tree.getChild(node(thread, {main}), work, 12), leaf);
  };
  const int32_t workAtLineLeafNode = workAtLineLeaf(*probe);
  // Made here so the sampling case's expected warning can name the frame id.
  const int32_t mainWorkFrame = frame({main, work});
  // Worked example for the first case: the stack opens main on the CPU clock at 100. work runs
  // from 1000 to 1600 and is charged 600. main's exit at 2100 charges 2100 - 100 = 2000. For the
  // whole-stack case, main and work start at CPU 100 and io at wall 90000, so the exits at 400,
  // 90700 and 1000 charge 300, 700 and 900.
  const std::vector<Case> cases = {
      {"an entry and its exit",
       {tracedStack(mainNode, 50000, 100, e), entered(work, 1000, e), exited(work, 1600, e), exited(main, 2100, e)},
       {{"main", {2000, 1}}, {"main/work", {600, 1}}},
       "",
       {},
       {}},
      {"each entry counts and each exit adds its time",
       {tracedStack(mainNode, 50000, 100, e), entered(work, 1000, e), exited(work, 1250, e), entered(work, 2000, e),
        exited(work, 2100, e)},
       {{"main", {0, 1}}, {"main/work", {350, 2}}},
       "main",
       {100},
       {}},
      {"the line of an entry makes a frame of its own",
       {tracedStack(mainNode, 50000, 100, e), entered(work, 1000, e, 12), exited(work, 1100, e), entered(work, 2000, e),
        exited(work, 2500, e)},
       {{"main", {0, 1}}, {"main/work:12", {100, 1}}, {"main/work", {500, 1}}},
       "main",
       {100},
       {}},
      {"a whole stack starts each open call by its method's clock",
       {tracedStack(ioWorkNode, 90000, 100, e), exited(work, 400, e), exited(io, 90700, e), exited(main, 1000, e)},
       {{"main", {900, 1}}, {"main/io", {700, 1}}, {"main/io/work", {300, 1}}},
       "",
       {},
       {}},
      {"while every method counts as wall time, every clock is the wall clock",
       {tracedStack(workNode, 90000, 100, e), exited(work, 90300, e)},
       {{"main", {0, 1}}, {"main/work", {300, 1}}},
       "main",
       {90000},
       {},
       PROFILING_CPU_TRACING,
       true},
      {"an exit at the root leaves no known stack, and the next entry records nothing",
       {tracedStack(mainNode, 50000, 100, e), exited(main, 600, e), exited(main, 700, e), entered(work, 800, e)},
       {{"main", {500, 1}}},
       "-1",
       {},
       {}},
      {"an exit passes over the excluded calls above its own uncharged",
       {tracedStack(mainNode, 50000, 100, e), entered(excluded, 1000, e), entered(excludedInner, 1100, e),
        exited(main, 3100, e)},
       {{"main", {3000, 1}}, {"main/excluded", {0, 1}}, {"main/excluded/excludedInner", {0, 1}}},
       "",
       {},
       {}},
      {"passing over excluded calls up to the root finds no call to end",
       {tracedStack(excludedNode, 50000, 100, e), exited(work, 500, e)},
       {{"excluded", {0, 1}}},
       "-1",
       {},
       {"warning: p_m_exit: 3_1: " + decimal(work) + " _frame=0 size1=0"}},
      {"an entry of an older epoch resets the thread",
       {tracedStack(mainNode, 50000, 100, e), entered(work, 1000, old), exited(work, 1100, e), entered(work, 1200, e)},
       {{"main", {0, 1}}},
       "-1",
       {},
       {"warning: p_m_enter: 1: " + decimal(work) + " event_gen: " + decimal(old) + " current: " + decimal(e)}},
      {"an exit of an older epoch resets the thread",
       {tracedStack(mainNode, 50000, 100, e), exited(main, 1000, old)},
       {{"main", {0, 1}}},
       "-1",
       {},
       {"warning: p_m_exit: 1: " + decimal(main) + " event_gen: " + decimal(old) + " current: " + decimal(e)}},
      {"a stack of an older epoch installs nothing",
       {tracedStack(workNode, 50000, 100, old), entered(leaf, 1000, e), exited(leaf, 1100, e)},
       {},
       "-1",
       {},
       {}},
      {"a stack of an older epoch drops the open calls",
       {tracedStack(mainNode, 50000, 100, e), entered(work, 1000, e), tracedStack(mainNode, 60000, 2000, old)},
       {{"main", {0, 1}}, {"main/work", {0, 1}}},
       "-1",
       {},
       {}},
      {"a stack of the epoch keeps the open calls it still runs in and charges the ended ones until it",
       {tracedStack(mainNode, 50000, 100, e), entered(work, 1000, e), tracedStack(leafNode, 60000, 5000, e)},
       {{"main", {0, 1}}, {"main/work", {4000, 1}}, {"main/leaf", {0, 1}}},
       "main/leaf",
       {100, 5000},
       {}},
      {"a call that a stack of the epoch shows open below the kept ones counts once",
       {tracedStack(mainNode, 50000, 100, e), entered(work, 1000, e), tracedStack(ioWorkNode, 60000, 5000, e)},
       {{"main", {0, 1}}, {"main/work", {4000, 1}}, {"main/io", {0, 1}}, {"main/io/work", {0, 1}}},
       "main/io/work",
       {100, 60000, 5000},
       {}},
      {"a stack that shows an open call's caller at another line keeps the call on its entry's path",
       {tracedStack(mainNode, 50000, 100, e), entered(work, 1000, e), tracedStack(workAtLineLeafNode, 60000, 5000, e)},
       {{"main", {0, 1}}, {"main/work", {0, 1}}, {"main/work/leaf", {0, 1}}},
       "main/work/leaf",
       {100, 1000, 5000},
       {}},
      {"a stack without an open call of a method excluded since its entry keeps the calls below it",
       {tracedStack(mainNode, 50000, 100, e), entered(excluded, 1000, e), entered(work, 1100, e),
        tracedStack(workLeafNode, 60000, 5000, e)},
       {{"main", {0, 1}}, {"main/excluded", {0, 1}}, {"main/excluded/work", {0, 1}}, {"main/excluded/work/leaf", {0, 1}}},
       "main/excluded/work/leaf",
       {100, 1000, 1100, 5000},
       {}},
      {"a stack that shows a caller tracing did not see above an open call moves the call, counted already",
       {tracedStack(workNode, 50000, 100, e), tracedStack(ioWorkLeafNode, 60000, 5000, e)},
       {{"main", {0, 1}}, {"main/work", {4900, 1}}, {"main/io", {0, 1}}, {"main/io/work/leaf", {0, 1}}},
       "main/io/work/leaf",
       {100, 60000, 5000, 5000},
       {}},
      {"while tracing is off a stack sets the frame but starts no clock",
       {tracedStack(workNode, 50000, 100, e), exited(work, 500, e)},
       {{"main/work", {0, 1}}},
       "-1",
       {},
       {"warning: p_m_exit: 4: " + decimal(work) + " " + decimal(mainWorkFrame) + "->-1 name=worker"},
       PROFILING_CPU_SAMPLING},
      {"an entry of a method id below 1 resets the thread",
       {tracedStack(mainNode, 50000, 100, e), entered(-5, 1000, e), entered(0, 1000, e)},
       {{"main", {0, 1}}},
       "-1",
       {},
       {"warning: p_m_enter: invalid method id: -5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode and the all-wall-time switch are restored after each case, even when an ASSERT
    // leaves it early.
    ScopedProfilingFlags mode(c.mode);
    ScopedValue<bool> allWall(allMethodsWallTime, c.allWallTime);
    // Rows from earlier cases are dropped, so each case's expected map is the whole of what it
    // charged.
    database->cpuProfiling.clear();
    const std::unique_ptr<ThreadInfo> thread = makeThread();
    ASSERT_EQ(node(*thread, {main}), mainNode);
    ASSERT_EQ(node(*thread, {main, work}), workNode);
    ASSERT_EQ(node(*thread, {main, io, work}), ioWorkNode);
    ASSERT_EQ(node(*thread, {main, leaf}), leafNode);
    ASSERT_EQ(node(*thread, {excluded}), excludedNode);
    ASSERT_EQ(node(*thread, {main, work, leaf}), workLeafNode);
    ASSERT_EQ(node(*thread, {main, io, work, leaf}), ioWorkLeafNode);
    ASSERT_EQ(workAtLineLeaf(*thread), workAtLineLeafNode);
    // Starts each case with a known stack. The check at the end expects it to stay set exactly
    // when the case leaves a current frame.
    thread->stackSynchronised = true;
    LogCapture log;
    replay(*thread, c.records);
    EXPECT_EQ(rowsOf(*thread), c.rows);
    EXPECT_EQ(pathOf(thread->currentTracedFrame), c.frame);
    const YVector<uint64_t>& starts = thread->openFrameStartTimes;
    // Copies the YVector into a std::vector so gtest can compare and print it.
    EXPECT_EQ(std::vector<uint64_t>(starts.data, starts.data + starts.size), c.starts);
    EXPECT_EQ(log.entries(), c.log);
    // Left without a known stack, the thread records its whole stack at its next entry.
    EXPECT_EQ(thread->stackSynchronised, c.frame != "-1");
  }
}

TEST_F(TracingReplay, AnExitOfAnotherMethodChargesEveryOpenCallUpToNowAndResets) {
  ScopedProfilingFlags mode(PROFILING_CPU_TRACING);
  // The current thread's handle gives the replay a real CPU clock to read when it charges calls up
  // to now.
  const std::unique_ptr<ThreadInfo> thread = makeThread(getCurrentThreadHandle());
  // The CPU start is 1000 ns ago and the wall start 5 ms ago, so main must be charged at least
  // 1000 and io at least the elapsed wall time.
  const int64_t cpuStart = getCurrentThreadCpuTimeNs() - 1000;
  const int64_t wallStart = getTimeNs() - 5000000;
  // main by the CPU clock, io by the wall clock, work above it by the CPU clock again.
  replay(*thread,
         {tracedStack(node(*thread, {main, io}), wallStart, cpuStart, epoch), entered(work, cpuStart + 500, epoch)});
  LogCapture log;
  const int64_t wallBefore = getTimeNs();
  // An exit of leaf while work is the innermost open call is a mismatch. It charges every open
  // call up to now on its own clock, logs the expected method and leaves no known stack.
  replay(*thread, {exited(leaf, cpuStart + 700, epoch)});
  const int64_t cpuAfter = getCurrentThreadCpuTimeNs();
  const int64_t wallAfter = getTimeNs();

  EXPECT_EQ(log.entries(),
            std::vector<std::string>{"warning: p_m_exit: 3_2: " + decimal(leaf) + " expected: " + decimal(work)});
  const std::map<std::string, Charge> rows = rowsOf(*thread);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_GE(rows.at("main").time, 1000);
  EXPECT_LE(rows.at("main").time, cpuAfter - cpuStart);
  EXPECT_GE(rows.at("main/io").time, wallBefore - wallStart);
  EXPECT_LE(rows.at("main/io").time, wallAfter - wallStart);
  EXPECT_GE(rows.at("main/io/work").time, 500);
  EXPECT_LE(rows.at("main/io/work").time, cpuAfter - cpuStart - 500);
  EXPECT_EQ(rows.at("main/io").count, 1);
  EXPECT_EQ(rows.at("main/io/work").count, 1);
  // The reset leaves no current frame and no open calls.
  EXPECT_EQ(thread->currentTracedFrame, -1);
  EXPECT_EQ(thread->openFrameStartTimes.size, 0);
}

TEST_F(TracingReplay, OpenCallsAreChargedUpToNowAndRestartedFromNow) {
  ScopedProfilingFlags mode(PROFILING_CPU_TRACING);
  const std::unique_ptr<ThreadInfo> thread = makeThread(getCurrentThreadHandle());
  const int64_t cpuStart = getCurrentThreadCpuTimeNs() - 2000;
  const int64_t wallStart = getTimeNs() - 3000000;
  replay(*thread, {tracedStack(node(*thread, {main, io}), wallStart, cpuStart, epoch)});
  const int32_t tracedFrame = thread->currentTracedFrame;
  database->currentStamp = 6;

  const int64_t wallBefore = getTimeNs();
  // Charges each open call from its start up to now, stamping rows with the current stamp, 6. It
  // empties the start times but keeps the current frame.
  chargeOpenTracedFrames(thread.get(), held);
  const int64_t cpuCharged = getCurrentThreadCpuTimeNs();
  const int64_t wallCharged = getTimeNs();
  std::map<std::string, Charge> rows = rowsOf(*thread);
  EXPECT_GE(rows["main"].time, 2000);
  EXPECT_LE(rows["main"].time, cpuCharged - cpuStart);
  EXPECT_GE(rows["main/io"].time, wallBefore - wallStart);
  EXPECT_LE(rows["main/io"].time, wallCharged - wallStart);
  EXPECT_EQ(
      database->cpuProfiling.getRow(database->getThreadFrameId(thread->threadNumber, frame({main}), false), false)
          ->stamp,
      6);
  EXPECT_EQ(thread->openFrameStartTimes.size, 0);
  EXPECT_EQ(thread->currentTracedFrame, tracedFrame);

  const int64_t cpuBefore = getCurrentThreadCpuTimeNs();
  const int64_t wallRestart = getTimeNs();
  // Refills one start time per open call, outermost first, each read from its method's clock at
  // this moment.
  restartOpenTracedFrames(thread.get(), held);
  const int64_t cpuAfter = getCurrentThreadCpuTimeNs();
  const int64_t wallAfter = getTimeNs();
  const YVector<uint64_t>& starts = thread->openFrameStartTimes;
  ASSERT_EQ(starts.size, 2);
  EXPECT_GE(int64_t(starts[0]), cpuBefore);  // main, outermost, by the CPU clock
  EXPECT_LE(int64_t(starts[0]), cpuAfter);
  EXPECT_GE(int64_t(starts[1]), wallRestart);  // io by the wall clock
  EXPECT_LE(int64_t(starts[1]), wallAfter);

  // The rest of a call is charged from the restart on: the exit adds only that.
  const int64_t ioBefore = rowsOf(*thread)["main/io"].time;
  // The exit comes 400 ns after io's restart. Only those 400 ns are added, since the time before
  // was charged already.
  replay(*thread, {exited(io, int64_t(starts[1]) + 400, epoch)});
  EXPECT_EQ(rowsOf(*thread)["main/io"].time, ioBefore + 400);
  EXPECT_EQ(pathOf(thread->currentTracedFrame), "main");

  // While tracing is off neither touches the open calls.
  {
    ScopedProfilingFlags off(PROFILING_CPU_SAMPLING);
    const std::map<std::string, Charge> before = rowsOf(*thread);
    chargeOpenTracedFrames(thread.get(), held);
    EXPECT_EQ(thread->openFrameStartTimes.size, 1);
    // Emptied by hand so that a restart that did anything would show up as a non-empty list.
    thread->openFrameStartTimes.size = 0;
    restartOpenTracedFrames(thread.get(), held);
    EXPECT_EQ(thread->openFrameStartTimes.size, 0);
    EXPECT_EQ(rowsOf(*thread), before);
  }
}

TEST_F(TracingReplay, ATableReplyAskingForCpuProfilingShowsOpenCallsAndRestartsTheirClocks) {
  ScopedProfilingFlags mode(PROFILING_CPU_TRACING);
  // Sets up the loopback transport, and the client connection receives the reply.
  [[maybe_unused]] loopback::Session session;
  loopback::Connection client(0, 0);
  const std::unique_ptr<ThreadInfo> thread = makeThread(getCurrentThreadHandle());
  LiveThread live(thread.get());
  const int64_t wallStart = getTimeNs() - 4000000;
  const int64_t cpuStart = getCurrentThreadCpuTimeNs() - 1000;
  // Still in the buffer when the request comes: the reply replays it first.
  const Record stack = tracedStack(node(*thread, {io, work}), wallStart, cpuStart, epoch);
  // Appended but not processed, so the reply itself must replay the record before sending the
  // rows.
  thread->appendEvent(stack.data(), int32_t(stack.size()), false);

  const int64_t wallBefore = getTimeNs();
  // Asks only for the cpu_profiling table. The open io and work calls must be charged up to now in
  // the rows sent, and then restarted.
  writeTablesToSocket(nullptr, client.sender(), 1 << tableCpuProfiling, YVector<int32_t>());
  const int64_t cpuAfter = getCurrentThreadCpuTimeNs();
  const int64_t wallAfter = getTimeNs();
  const tablereply::Reply reply = tablereply::parseTableReply(client.drain(300ms));
  std::map<int32_t, std::vector<int64_t>> sent;
  // Keys each sent row's values by its row index, which is the thread-frame pair id. Each row
  // holds the time and the count.
  for (const rowstream::Row& row : reply.tables.at(tableCpuProfiling)) sent[row.index] = row.values;
  const std::vector<int64_t> ioRow = sent.at(database->getThreadFrameId(thread->threadNumber, frame({io}), false));
  const std::vector<int64_t> workRow =
      sent.at(database->getThreadFrameId(thread->threadNumber, frame({io, work}), false));
  ASSERT_EQ(ioRow.size(), 2u);
  ASSERT_EQ(workRow.size(), 2u);
  EXPECT_GE(ioRow[0], wallBefore - wallStart);
  EXPECT_LE(ioRow[0], wallAfter - wallStart);
  EXPECT_EQ(ioRow[1], 1) << "a call found open on the stack counts once";
  EXPECT_GE(workRow[0], 1000);
  EXPECT_LE(workRow[0], cpuAfter - cpuStart);
  EXPECT_EQ(workRow[1], 1);

  const YVector<uint64_t>& starts = thread->openFrameStartTimes;
  ASSERT_EQ(starts.size, 2);
  // io, outermost, restarts on the wall clock. work restarts on the CPU clock, somewhere after its
  // first start and no later than the last reading.
  EXPECT_GE(int64_t(starts[0]), wallBefore);
  EXPECT_LE(int64_t(starts[0]), wallAfter);
  EXPECT_LE(int64_t(starts[1]), cpuAfter);
  EXPECT_GT(int64_t(starts[1]), cpuStart);

  // A reply without the table leaves the open calls alone.
  const std::vector<uint64_t> kept(starts.data, starts.data + starts.size);
  const std::map<std::string, Charge> rows = rowsOf(*thread);
  // A reply for the string table only; the open calls' clocks and rows must be unchanged
  // afterwards.
  writeTablesToSocket(nullptr, client.sender(), 1 << tableString, YVector<int32_t>());
  client.drain(300ms);
  EXPECT_EQ(std::vector<uint64_t>(starts.data, starts.data + starts.size), kept);
  EXPECT_EQ(rowsOf(*thread), rows);
}

TEST_F(TracingReplay, OpenCallsChargedForAWriteRestartHoweverTheWriteEnds) {
  ScopedProfilingFlags mode(PROFILING_CPU_TRACING);
  // Every clock is the wall clock here, so threads with no handle can still be charged and
  // restarted.
  ScopedValue<bool> allWall(allMethodsWallTime, true);
  const std::unique_ptr<ThreadInfo> thread = makeThread();
  const std::unique_ptr<ThreadInfo> notLive = makeThread();
  LiveThread live(thread.get());
  const int64_t wallStart = getTimeNs() - 1000000;
  replay(*thread, {tracedStack(node(*thread, {main, work}), wallStart, 0, epoch)});
  // notLive gets an open call too but stays out of the live set, to show it is passed over.
  replay(*notLive, {tracedStack(node(*notLive, {main}), wallStart, 0, epoch)});

  const int64_t wallBefore = getTimeNs();
  try {
    // While this object exists, the open calls of live threads are charged and their start times
    // emptied. Its destruction restarts them, also when the exception unwinds through it.
    OpenTracedCallsCharged charged(true, held);
    EXPECT_EQ(thread->openFrameStartTimes.size, 0);
    EXPECT_GE(rowsOf(*thread)["main/work"].time, wallBefore - wallStart);
    throw std::runtime_error("the write failed");
  } catch (const std::runtime_error&) {
  }
  const int64_t wallAfter = getTimeNs();
  ASSERT_EQ(thread->openFrameStartTimes.size, 2);
  for (int32_t i = 0; i < 2; i++) {
    EXPECT_GE(int64_t(thread->openFrameStartTimes[i]), wallBefore);
    EXPECT_LE(int64_t(thread->openFrameStartTimes[i]), wallAfter);
  }
  // Only live threads are visited.
  EXPECT_EQ(notLive->openFrameStartTimes.size, 1);
  // The thread outside the live set keeps its original start.
  EXPECT_EQ(int64_t(notLive->openFrameStartTimes[0]), wallStart);

  // Not asked to charge: nothing happens on either side of the write.
  const std::vector<uint64_t> kept(thread->openFrameStartTimes.data, thread->openFrameStartTimes.data + 2);
  { OpenTracedCallsCharged untouched(false, held); }
  EXPECT_EQ(std::vector<uint64_t>(thread->openFrameStartTimes.data, thread->openFrameStartTimes.data + 2), kept);
}

TEST_F(TracingReplay, TheClearOfCpuDataResetsTheOpenCallsAndMakesEarlierRecordsStale) {
  ScopedProfilingFlags mode(PROFILING_CPU_TRACING);
  const std::unique_ptr<ThreadInfo> thread = makeThread();
  LiveThread live(thread.get());
  // main opens at CPU 100 and work enters at 1000.
  replay(*thread, {tracedStack(node(*thread, {main}), 0, 100, epoch), entered(work, 1000, epoch)});
  const Record lateExit = exited(work, 2000, epoch);  // written before the clear, replayed after it
  // The clear drops the thread's rows and its current frame, and moves the epoch on by one.
  clearCpuProfilingData(held);
  EXPECT_EQ(thread->currentTracedFrame, -1);
  EXPECT_EQ(rowsOf(*thread), (std::map<std::string, Charge>{}));

  LogCapture log;
  replay(*thread, {lateExit});
  // The late exit still carries the old epoch, so it is logged as stale against the new one and
  // charges nothing.
  EXPECT_EQ(log.entries(), std::vector<std::string>{"warning: p_m_exit: 1: " + decimal(work) + " event_gen: " +
                                                    decimal(epoch) + " current: " + decimal(epoch + 1)});
  EXPECT_EQ(rowsOf(*thread), (std::map<std::string, Charge>{}));
}

TEST_F(TracingReplay, LinesAreTracedWhenTheJavaSideHasThem) {
  // The global is saved and put back, since other tests read it.
  const bool saved = tracingLinesAvailable.load();
  tracingLinesAvailable = true;
  EXPECT_TRUE(isLineTracingEnabled());
  tracingLinesAvailable = false;
  EXPECT_FALSE(isLineTracingEnabled());
  tracingLinesAvailable = saved;
}

#ifndef _WIN32
// Both are read once per process: a fresh one sees the option set here.
TEST(TracingReplayOptions, WithTheLinesDisabledByOptionNoLineIsTraced) {
  // Runs the lambda in a fresh process, since the options are read once per process. Each lambda
  // returns an empty string when its checks hold and a short message otherwise.
  inFreshProcess([] {
    // The hidden option turns line tracing off even though the lines are reported available.
    globalOptions().hiddenOptions.add(YString("_tracing_disable_lines"));
    tracingLinesAvailable = true;
    return isLineTracingEnabled() ? std::string("lines traced") : std::string();
  });
}

TEST(TracingReplayOptions, TheDebugCategoryShowsTheDiagnosticsOfTheReplay) {
  inFreshProcess([] {
    // The "tracing" debug category makes the replay log its diagnostics, including ones without a
    // "warning:" prefix.
    globalOptions().debugCategories.add(YString("tracing"));
    ScopedProfilingFlags mode(PROFILING_CPU_TRACING);
    TestDatabase database;
    YCriticalSectionLock held(&ourLock(), "Test:1");
    const int32_t main = getOrCreateMethod("test.Traced", "main", "()", "void", "Traced.java", false);
    const int32_t skipped = getOrCreateMethod("test.Traced", "skipped", "()", "void", "Traced.java", false);
    database->methods.getRow(skipped, false)->flags |= methodAdaptiveExcluded;
    ThreadInfo thread(YString("worker"), YString("main"), 0, 0, nullptr, false);
    const int32_t epoch = tracingEpoch.load();
    const int32_t mainNode = getThreadNodeTree(&thread)->getChildByKey(0, main);
    // An exit and an entry before any stack is known, then a stack with main, an excluded call,
    // and two exits of main. The first exit passes over the excluded call, and the second finds
    // only the root left.
    const std::vector<Record> records = {
        exited(main, 100, epoch),     entered(main, 100, epoch), tracedStack(mainNode, 0, 100, epoch),
        entered(skipped, 200, epoch), exited(main, 300, epoch),  exited(main, 400, epoch)};
    LogCapture log;
    for (const Record& record : records) thread.appendEvent(record.data(), int32_t(record.size()), false);
    processThreadEvents(&thread, held);
    const std::vector<std::string> expected = {
        "warning: p_m_exit: 2: " + decimal(main), "warning: p_m_enter: 2: " + decimal(main),
        "p_m_exit: 3: " + decimal(main) + " skipping excluded: " + decimal(skipped),
        "warning: p_m_exit: leaving root: " + decimal(main)};
    return log.entries() == expected ? std::string() : std::string("unexpected log");
  });
}

// At most ten warnings per process, however many jumps follow; a lag within a CPU clock's resync interval is no
// jump.
TEST(TracingReplayTimeJumps, ANegativeTimeChargesNothingAndTheFirstTenAreLogged) {
  inFreshProcess([] {
    // Runs in a fresh process because at most ten jump warnings are logged per process; a process
    // that had logged some already would show fewer.
    ScopedProfilingFlags mode(PROFILING_CPU_TRACING);
    TestDatabase database;
    YCriticalSectionLock held(&ourLock(), "Test:1");
    const int32_t main = getOrCreateMethod("test.Traced", "main", "()", "void", "Traced.java", false);
    const int32_t work = getOrCreateMethod("test.Traced", "work", "()", "void", "Traced.java", false);
    ThreadInfo thread(YString("worker"), YString("main"), 0, 0, nullptr, false);
    const int32_t epoch = tracingEpoch.load();
    std::vector<Record> records = {tracedStack(getThreadNodeTree(&thread)->getChildByKey(0, main), 0, 100, epoch)};
    for (int32_t i = 0; i < 12; i++) {
      // Each entry starts near 1000000 but exits at 4000, so every call's elapsed time is
      // negative.
      records.push_back(entered(work, 1000000 + i, epoch));
      records.push_back(exited(work, 4000, epoch));
    }
    LogCapture log;
    for (const Record& record : records) thread.appendEvent(record.data(), int32_t(record.size()), false);
    processThreadEvents(&thread, held);
    std::vector<std::string> expected;
    for (int32_t i = 0; i < 10; i++)
      expected.push_back("warning: tracing time jump: (1): 4000 " + decimal(1000000 + i));
    if (log.entries() != expected) return std::string("unexpected warnings");
    const int32_t workFrame = getOrCreateChildFrame(getOrCreateChildFrame(0, main, 0), work, 0);
    const CpuProfilingRecord& row = *thread.getCpuProfilingRow(workFrame);
    // Each call is still counted, but no time is charged, giving 12 calls and 0 ns.
    if (row.time != 0 || row.invocationCount != 12) return std::string("charged ") + decimal(row.time);
    // An end before its start gives 0, and 20 after 10 gives 10. The log still holds ten lines, so
    // these calls logged nothing more.
    return tracingElapsedNs(10, 20, 2) == 0 && tracingElapsedNs(20, 10, 3) == 10 && log.entries().size() == 10
               ? std::string()
               : std::string("a later jump was logged");
  });
}
#endif
