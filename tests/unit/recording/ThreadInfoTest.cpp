/*
 * Tests ThreadInfo against a test database. Constructing one registers it by sequence number in
 * the thread registry and fills its thread row, leaving the name out. Destroying it drops the
 * registry entry but keeps the row, and adds its allocation totals to the ended threads' totals.
 * Renaming recomputes the agent, own and service flags from the name's prefix. The name reaches
 * the row only through updateThreadRecordName, which rewrites the row and its stamp only when the
 * name changed. A last test runs with no database and expects construction to be fatal before any
 * sequence number is drawn.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "agent/db/DB.h"
#include "agent/platform/Clocks.h"
#include "agent/recording/ThreadInfo.h"
#include "agent/recording/ThreadRegistry.h"
#include "agent/recording/YNodeTree.h"
#include "agent/support/NamedLocks.h"
#include "agent/support/Stopwatch.h"
#include "tests/support/FatalErrorOutput.h"
#include "tests/support/TestDatabase.h"

namespace {

std::string textOf(int32_t stringId) {
  const StringRecord* row = db->strings.findRow(stringId);
  return row == nullptr || row->body == nullptr ? std::string("<none>") : std::string(row->body);
}

// DatabaseTest supplies the `database` the checks below read rows from.
class ThreadInfoTest : public DatabaseTest {
 protected:
  // With the default handle of 0 the thread has no OS thread behind it: the tests below expect a
  // start time of 0 and a CPU time of 0 for such a thread.
  std::unique_ptr<ThreadInfo> makeThread(const char* name, const char* group = "main", ThreadHandle handle = 0,
                                         int64_t osThreadId = 0, bool daemon = false) {
    return std::make_unique<ThreadInfo>(YString(name), YString(group), handle, osThreadId, nullptr, daemon);
  }
  // Returns a reference, so later updates through the thread are seen through the same `row`
  // variable, as the name-update test relies on.
  ThreadRecord& rowOf(const ThreadInfo& thread) { return *database->threads.getRow(thread.threadRow, true); }
};

}  // namespace

TEST_F(ThreadInfoTest, CreationFillsTheThreadRowButTheName) {
  // Set before creation so the row's stamp can be checked against it.
  database->currentStamp = 3;
  const std::unique_ptr<ThreadInfo> thread = makeThread("worker-1", "workers", 0, 4321, true);
  // The database's four special entries came first.
  EXPECT_EQ(thread->sequenceNumber, 5u);
  // The thread number equals the sequence number here.
  EXPECT_EQ(thread->threadNumber, 5);
  EXPECT_TRUE(thread->named);
  // A cached name id of -1 goes with a row whose nameId is still 0: the name has not been written
  // yet.
  EXPECT_EQ(thread->cachedNameId, -1);
  EXPECT_FALSE(thread->seen.load());
  EXPECT_EQ(threadRegistry().threadsBySequence.get(5), thread.get());
  // Creation alone does not put the thread in the live set; the replay tests add threads to it by
  // hand.
  EXPECT_FALSE(threadRegistry().liveThreads.contains(reinterpret_cast<int64_t>(thread.get())));

  const ThreadRecord& row = rowOf(*thread);
  EXPECT_EQ(row.stamp, 3);
  // The name is left out at creation; only updateThreadRecordName writes it.
  EXPECT_EQ(row.nameId, 0);
  EXPECT_EQ(textOf(row.groupNameId), "workers");
  EXPECT_EQ(row.threadNumber, 5);
  EXPECT_EQ(row.sequenceNumber, 5);
  EXPECT_EQ(row.osThreadId, 4321);
  EXPECT_EQ(row.daemon, 1);
  EXPECT_EQ(row.startTime, 0);  // no handle: no thread started now
  EXPECT_EQ(row.endTime, 0);

  // An empty name makes `named` false, and the next sequence number follows with no gap (5 then
  // 6).
  const std::unique_ptr<ThreadInfo> unnamed = makeThread("", "");
  EXPECT_FALSE(unnamed->named);
  EXPECT_EQ(unnamed->sequenceNumber, 6u);
  EXPECT_EQ(rowOf(*unnamed).daemon, 0);
}

TEST_F(ThreadInfoTest, AThreadWithAHandleStartedNow) {
  // The start time is bracketed by two readings of the agent's uptime stopwatch, so it must be
  // taken on that clock when a handle is given.
  const int64_t before = stopwatchElapsedNs(agentUptimeStopwatch());
  const std::unique_ptr<ThreadInfo> thread = makeThread("worker", "main", getCurrentThreadHandle(), 1);
  const int64_t after = stopwatchElapsedNs(agentUptimeStopwatch());
  EXPECT_GE(rowOf(*thread).startTime, before);
  EXPECT_LE(rowOf(*thread).startTime, after);
}

TEST_F(ThreadInfoTest, DestructionForgetsTheSequenceNumberButKeepsTheRow) {
  // A raw new/delete pair, so the destructor runs at a chosen point while the sequence number and
  // row index stay readable afterwards.
  ThreadInfo* thread = new ThreadInfo(YString("short-lived"), YString(), 0, 0, nullptr, false);
  const uint32_t sequence = thread->sequenceNumber;
  const int32_t row = thread->threadRow;
  delete thread;
  EXPECT_EQ(threadRegistry().threadsBySequence.get(int32_t(sequence)), nullptr);
  // The row survives the ThreadInfo and still carries its sequence number.
  EXPECT_EQ(database->threads.getRow(row, false)->sequenceNumber, int32_t(sequence));
  // Sequence numbers are never reused.
  EXPECT_EQ(makeThread("next")->sequenceNumber, sequence + 1);
}

TEST_F(ThreadInfoTest, DestructionAddsTheAllocationTotalsToThoseOfEndedThreads) {
  ThreadRegistry& registry = threadRegistry();
  // Totals are read first because the registry is process-wide and may already hold other ended
  // threads' counts; only the differences are checked.
  const int64_t count = registry.deadThreadsAllocCount;
  const int64_t bytes = registry.deadThreadsAllocBytes;
  ThreadInfo* thread = new ThreadInfo(YString("allocating"), YString(), 0, 0, nullptr, false);
  thread->allocationCount = 3;
  thread->allocatedBytes = 96;
  // Makes the thread's node tree, then a child node and a frame id for it, so the destructor has a
  // tree and a node map to free.
  getThreadNodeTree(thread);
  thread->getFrameId(getThreadNodeTree(thread)->getChildByKey(0, 5));
  delete thread;  // frees its tree and node map too (the sanitizer build would tell)
  EXPECT_EQ(registry.deadThreadsAllocCount, count + 3);
  EXPECT_EQ(registry.deadThreadsAllocBytes, bytes + 96);
}

TEST_F(ThreadInfoTest, CpuTimesGoToTheRowOfTheThreadAndFrame) {
  const std::unique_ptr<ThreadInfo> thread = makeThread("worker");
  const std::unique_ptr<ThreadInfo> other = makeThread("other");
  // The row is cached per thread and frame: asking again gives the same row, while another thread
  // or another frame gives a different one.
  CpuProfilingRecord* row = thread->getCpuProfilingRow(7);
  EXPECT_EQ(thread->getCpuProfilingRow(7), row);
  EXPECT_NE(other->getCpuProfilingRow(7), row);
  EXPECT_NE(thread->getCpuProfilingRow(8), row);
  // The row's index is the id of the thread-frame pair, which getThreadFrameId finds without
  // creating one.
  const int32_t pair = database->getThreadFrameId(thread->threadNumber, 7, false);
  EXPECT_EQ(database->cpuProfiling.getRow(pair, true), row);
  // A negative frame id trips an assertion in DB instead of returning a row.
  EXPECT_EQ(fatalErrorOf([&] { thread->getCpuProfilingRow(-1); }), "error at DB:107: assertion failed");
}

TEST_F(ThreadInfoTest, CpuTimeComesFromTheHandleAndIsZeroWithoutOne) {
  // Without a handle there is no thread clock to read, so the CPU time is 0.
  EXPECT_EQ(makeThread("pseudo")->getCpuTimeNs(), 0);
  const std::unique_ptr<ThreadInfo> self = makeThread("self", "main", getCurrentThreadHandle(), 1);
  // Spins until this thread has used 2 ms of CPU, then expects at least half of that to be read
  // through the handle, leaving slack between the two clock readings.
  volatile uint64_t spin = 0;
  while (getCurrentThreadCpuTimeNs() < 2000000) spin = spin + 1;
  EXPECT_GE(self->getCpuTimeNs(), 1000000);
}

TEST_F(ThreadInfoTest, NamePrefixesMarkTheAgentsOwnThreads) {
  // Each case gives a name and the agent, own and service flags expected after renaming to it.
  struct Case {
    const char* name;
    bool agent, own, service;
  };
  const Case cases[] = {
      {"main", false, false, false},
      {"BZPAgent-Worker", true, true, false},
      {"BZPAgent-CpuSampler", true, true, true},
      {"BZPAgent-OomeSnapshotDetector", true, true, true},
      {"BZPAgent-LinkWatch", true, true, true},
      {"BZPAgent-AsyncSamplingEventsProcessor-2", true, true, true},
      {"BZP-Process-Exit-Listener", false, true, false},
      {"BZP-Process-Exit-Listener-7", false, true, false},
      {"My BZPAgent-Worker", false, false, false},
  };
  // One thread is renamed through every case in turn, so each rename must also clear flags that
  // the previous name had set.
  const std::unique_ptr<ThreadInfo> thread = makeThread("main");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rename alone changes the name and flags in memory; the row is untouched until
    // updateThreadRecordName.
    thread->setThreadName(YString(c.name));
    EXPECT_STREQ(thread->name.data, c.name);
    EXPECT_EQ(thread->agentThread, c.agent);
    EXPECT_EQ(thread->ownThread, c.own);
    EXPECT_EQ(thread->serviceThread, c.service);
  }
  // The flags follow the name given at creation as well.
  EXPECT_TRUE(makeThread("BZPAgent-CpuSampler")->serviceThread);
}

TEST_F(ThreadInfoTest, NameUpdateWritesTheRowOnlyWhenTheNameChanged) {
  const std::unique_ptr<ThreadInfo> thread = makeThread("worker", "workers", 0, 0, true);
  database->currentStamp = 2;
  // The first update writes the name, caches its string id and stamps the row with the current
  // stamp, 2.
  thread->updateThreadRecordName(db);
  ThreadRecord& row = rowOf(*thread);
  EXPECT_EQ(textOf(row.nameId), "worker");
  EXPECT_EQ(thread->cachedNameId, row.nameId);
  EXPECT_EQ(row.stamp, 2);

  database->currentStamp = 3;
  // The stamp has moved to 3, but the row keeps stamp 2: an unchanged name writes nothing.
  thread->updateThreadRecordName(db);
  EXPECT_EQ(row.stamp, 2);

  // Renamed to the same text: the cache is forgotten, but the row has the name already.
  thread->setThreadName(YString("worker"));
  // The cache is rebuilt from the row's existing name without rewriting the row, so the stamp
  // stays 2.
  thread->updateThreadRecordName(db);
  EXPECT_EQ(row.stamp, 2);
  EXPECT_EQ(thread->cachedNameId, row.nameId);

  // Group and daemon are changed in memory only; the rename that follows carries them into the row
  // as well, with stamp 4.
  thread->groupName = YString("new group");
  thread->daemon = false;
  thread->setThreadName(YString("renamed"));
  database->currentStamp = 4;
  thread->updateThreadRecordName(db);
  EXPECT_EQ(textOf(row.nameId), "renamed");
  EXPECT_EQ(textOf(row.groupNameId), "new group");
  EXPECT_EQ(row.daemon, 0);
  EXPECT_EQ(row.stamp, 4);
}

TEST_F(ThreadInfoTest, NameUpdateWithoutADatabaseIsFatal) {
  const std::unique_ptr<ThreadInfo> thread = makeThread("worker");
  // A null database is caught by an assertion rather than dereferenced.
  const std::string error = fatalErrorOf([&] { thread->updateThreadRecordName(nullptr); });
  EXPECT_NE(error.find(": assertion failed: value is NULL"), std::string::npos) << error;
}

// A plain TEST, not the DatabaseTest fixture, so the global db is null.
TEST(ThreadInfoWithoutDatabase, CreationIsFatal) {
  ASSERT_EQ(db, nullptr);
  // ourLock is held while the construction runs.
  YCriticalSectionLock held(&ourLock(), "Test:1");
  const std::string error = fatalErrorOf([] { ThreadInfo thread(YString("t"), YString(), 0, 0, nullptr, false); });
  EXPECT_NE(error.find(": db is NULL"), std::string::npos) << error;
  // The counter is still 0, so the database check fails before any sequence number is taken.
  EXPECT_EQ(threadRegistry().threadSequence, 0u);
}
