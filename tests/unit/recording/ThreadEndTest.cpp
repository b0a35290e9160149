/*
 * Exercises processThreadEnd and collectDeadThreadRecords on a fresh test database, with ourLock
 * held and CPU sampling set in the running-mode word. Threads are registered in liveThreads as the
 * ThreadStart handler leaves them and ended as the ThreadEnd handler does. The tests then read the
 * thread table, the dead-thread list and the CPU rows keyed by thread number and frame. They cover
 * the ended row's end time and stamp, the folding of the oldest ended threads into
 * oldestFinishedThreads, the entries kept from before a period with recording off, the periodic
 * collections, and the fatal errors.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/db/DB.h"
#include "agent/db/EventRows.h"
#include "agent/recording/ThreadEnd.h"
#include "agent/recording/ThreadInfo.h"
#include "agent/recording/ThreadRegistry.h"
#include "agent/state/AgentFlags.h"
#include "agent/state/Options.h"
#include "agent/support/NamedLocks.h"
#include "agent/support/Stopwatch.h"
#include "tests/support/FatalErrorOutput.h"
#include "tests/support/HiddenOption.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedValue.h"
#include "tests/support/TestDatabase.h"

namespace {

// The running-mode word for a test's length.
class ScopedProfilingFlags {
 public:
  // exchange installs the new word and returns the previous one in a single step, and the
  // destructor puts that value back.
  explicit ScopedProfilingFlags(uint64_t value) : old(profilingFlags.exchange(value)) {}
  ~ScopedProfilingFlags() { profilingFlags.store(old); }
  ScopedProfilingFlags(const ScopedProfilingFlags&) = delete;
  ScopedProfilingFlags& operator=(const ScopedProfilingFlags&) = delete;

 private:
  uint64_t old;
};

// The fixture sets this bit so that thread ends run as they do while recording; the quiet-period
// test clears the whole word instead.
constexpr uint64_t cpuSampling = 0x4;

std::vector<std::string> entriesStartingWith(const LogCapture& log, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& entry : log.entries()) {
    // This is a prefix match, so an entry shorter than the prefix never matches.
    if (entry.compare(0, prefix.size(), prefix) == 0) found.push_back(entry);
  }
  return found;
}

// A fresh database, recording on and the default limit of ended threads, under "ourLock".
class ThreadEndTest : public ::testing::Test {
 protected:
  // Members are built in declaration order and destroyed in reverse. The lock is therefore taken
  // only after the database exists, and it is released before the database goes.
  ScopedValue<int32_t> limit{globalOptions().deadThreadLimit, 50};
  ScopedProfilingFlags recording{cpuSampling};
  std::unique_ptr<TestDatabase> database = std::make_unique<TestDatabase>();
  YCriticalSectionLock held{&ourLock(), "Test:1"};
  ThreadRegistry& registry = threadRegistry();

  // Sequence and thread numbers start again.
  void freshDatabase() {
    // Resetting first tears the old database down before the new one is built, so the two never
    // exist at the same time.
    database.reset();
    database = std::make_unique<TestDatabase>();
  }

  // A started thread as the ThreadStart handler leaves it: registered among the live records.
  ThreadInfo* startThread() {
    ThreadInfo* thread = new ThreadInfo(YString("worker"), YString("main"), 0, 0, nullptr, false);
    // The pointer cast to int64_t is the key under which processThreadEnd is expected to remove
    // the thread.
    registry.liveThreads.add(reinterpret_cast<int64_t>(thread));
    return thread;
  }
  // Ends the thread as the ThreadEnd handler does; its sequence number.
  int32_t endThread(ThreadInfo* thread) {
    processThreadEnd(thread, held);
    // The sequence number is read before the delete because the ThreadInfo is gone afterwards.
    const int32_t sequence = int32_t(thread->sequenceNumber);
    delete thread;
    return sequence;
  }
  std::vector<int32_t> runThreads(int32_t count) {
    std::vector<int32_t> sequences;
    // Each thread ends before the next one starts, so the returned sequence numbers are in end
    // order.
    for (int32_t i = 0; i < count; i++) sequences.push_back(endThread(startThread()));
    return sequences;
  }

  std::vector<int32_t> deadThreads() const {
    // Copies the list in its own order, oldest end first, which the tests compare against the end
    // order.
    return std::vector<int32_t>(registry.deadThreads.data, registry.deadThreads.data + registry.deadThreads.size);
  }
  ThreadRecord* rowOfSequence(int32_t sequence) {
    ThreadRecord* found = nullptr;
    db->threads.forEachRow([&](int64_t, ThreadRecord& row) {
      // Skips rows whose stamp is 0 or below, such as deleted rows stamped with a negated stamp.
      // If several rows match, the last one wins.
      if (row.stamp > 0 && row.sequenceNumber == sequence) found = &row;
    });
    return found;
  }
  // CPU time charged to (thread number, frame).
  void chargeCpu(int32_t threadNumber, int32_t frame, int64_t time) {
    // Passing true lets the pair id and the row be made when they are missing; cpuOf passes false
    // and treats a negative pair id as absent.
    CpuProfilingRecord& row = *db->cpuProfiling.getRow(db->getThreadFrameId(threadNumber, frame, true), true);
    row.time += time;
    row.stamp = db->currentStamp;
  }
  int64_t cpuOf(int32_t threadNumber, int32_t frame) {
    const int32_t pair = db->getThreadFrameId(threadNumber, frame, false);
    if (pair < 0) return -1;
    const CpuProfilingRecord* row = db->cpuProfiling.getRow(pair, false);
    // Returns -1 when there is no pair, no row, or a row whose stamp is below 1.
    return row == nullptr || row->stamp < 1 ? -1 : row->time;
  }
};

}  // namespace

TEST_F(ThreadEndTest, TheRowGetsItsEndTimeAndTheThreadKeepsItsNumberAndFrames) {
  ThreadInfo* thread = startThread();
  const int32_t row = thread->threadRow;
  const int32_t number = thread->threadNumber;
  chargeCpu(number, 7, 100);
  // The end stamps the thread's row with the stamp current at that moment, which is why 5 is
  // expected below.
  db->currentStamp = 5;
  // The two uptime readings bracket the end, so the recorded end time must fall between them.
  const int64_t before = stopwatchElapsedNs(agentUptimeStopwatch());
  processThreadEnd(thread, held);
  const int64_t after = stopwatchElapsedNs(agentUptimeStopwatch());
  EXPECT_FALSE(registry.liveThreads.contains(reinterpret_cast<int64_t>(thread)));
  const int32_t sequence = int32_t(thread->sequenceNumber);
  delete thread;

  const ThreadRecord& record = *db->threads.getRow(row, false);
  EXPECT_GE(record.endTime, before);
  EXPECT_LE(record.endTime, after);
  EXPECT_EQ(record.stamp, 5);
  EXPECT_EQ(record.threadNumber, number);
  // A thread within the limit keeps its CPU rows under its own number.
  EXPECT_EQ(cpuOf(number, 7), 100);
  EXPECT_EQ(deadThreads(), std::vector<int32_t>{sequence});
  EXPECT_EQ(registry.endedThreadCount, 1u);
}

TEST_F(ThreadEndTest, PastTheLimitAndTenMoreTheOldestAreFoldedIntoTheOldestFinishedThreads) {
  for (const int32_t deadThreadLimit : {50, 1}) {
    SCOPED_TRACE(deadThreadLimit);
    freshDatabase();
    ScopedValue<int32_t> limitNow(globalOptions().deadThreadLimit, deadThreadLimit);
    ThreadInfo* first = startThread();
    const int32_t firstNumber = first->threadNumber;
    chargeCpu(firstNumber, 7, 100);
    // Frame 7 of the folded thread starts at 20, so folding in the first thread's 100 gives 120.
    chargeCpu(oldestFinishedThreads->threadNumber, 7, 20);
    std::vector<int32_t> ended{endThread(first)};
    // The limit plus ten threads end without a purge, so the list holds them all and no thread
    // collection is pending.
    for (int32_t sequence : runThreads(deadThreadLimit + 9)) ended.push_back(sequence);
    EXPECT_EQ(deadThreads(), ended);
    EXPECT_FALSE(registry.threadGcPending);

    db->currentStamp = 9;
    // With a limit of 50, sixty entries fill the list. The 61st end drops the eleven oldest, which
    // takes the list back to 50; with a limit of 1, twelve entries become one.
    ended.push_back(endThread(startThread()));
    // Eleven go: the list is back at the limit.
    EXPECT_EQ(deadThreads(), std::vector<int32_t>(ended.begin() + 11, ended.end()));
    EXPECT_TRUE(registry.threadGcPending);
    for (int32_t i = 0; i < int32_t(ended.size()); i++) {
      const ThreadRecord* row = rowOfSequence(ended[i]);
      ASSERT_NE(row, nullptr);  // purged rows stay
      EXPECT_NE(row->endTime, 0);
      // Purged rows lose their thread number but keep their end time.
      EXPECT_EQ(row->threadNumber == 0, i < 11) << i;
      if (i < 11) {
        EXPECT_EQ(row->stamp, 9);
      }
    }
    EXPECT_EQ(cpuOf(oldestFinishedThreads->threadNumber, 7), 120);
    // The first thread's CPU row no longer exists under its number; its time now sits under
    // oldestFinishedThreads.
    EXPECT_EQ(cpuOf(firstNumber, 7), -1);
    // The freed numbers are handed out again.
    ThreadInfo* next = startThread();
    EXPECT_GE(next->threadNumber, firstNumber);
    // The new number must be one of the eleven numbers just freed.
    EXPECT_LE(next->threadNumber, firstNumber + 10);
    // This thread never ends, so it is unregistered and deleted by hand.
    registry.liveThreads.remove(reinterpret_cast<int64_t>(next));
    delete next;
  }
}

TEST_F(ThreadEndTest, ThreadsEndedBeforeAQuietPeriodStayUntilRecordingResumes) {
  const std::vector<int32_t> recorded = runThreads(20);
  std::vector<int32_t> quiet;
  {
    // A zero word means nothing is recorded while these sixty threads end.
    ScopedProfilingFlags nothingRecorded(0);
    quiet = runThreads(60);
  }
  // Only threads of the quiet period were purged, down to the limit behind the protected ones.
  std::vector<int32_t> expected(recorded);
  // The twenty recorded entries stay at the front, and the fifty newest quiet ones follow them, 70
  // entries in all.
  expected.insert(expected.end(), quiet.begin() + 10, quiet.end());
  EXPECT_EQ(deadThreads(), expected);
  EXPECT_EQ(registry.deadThreadPurgeFrom, 20);
  for (int32_t sequence : recorded) EXPECT_NE(rowOfSequence(sequence)->threadNumber, 0);
  // quiet[9] is the newest of the ten dropped entries.
  EXPECT_EQ(rowOfSequence(quiet[9])->threadNumber, 0);

  // The first end with recording back makes every entry purgeable.
  const int32_t last = endThread(startThread());
  EXPECT_EQ(registry.deadThreadPurgeFrom, 0);
  // The first end with recording back leaves 71 entries, which are cut to 50; the 21 dropped are
  // the twenty recorded ones plus quiet[10].
  EXPECT_EQ(registry.deadThreads.size, 50);
  EXPECT_EQ(registry.deadThreads[49], last);
  for (int32_t sequence : recorded) EXPECT_EQ(rowOfSequence(sequence)->threadNumber, 0);
}

TEST_F(ThreadEndTest, Every128thEndCollectsTheStringPool) {
  // Ten thousand strings that nothing refers to give the pool collection something to free.
  for (int32_t i = 0; i < 10000; i++) getStringId(("unused text " + std::to_string(i)).c_str());
  LogCapture log;
  runThreads(127);
  // 127 ends do not reach the 128th end, so the string pool is not collected yet.
  EXPECT_TRUE(entriesStartingWith(log, "SP: gc #").empty());
  const int32_t poolSize = db->stringPool.size();
  runThreads(1);
  EXPECT_EQ(entriesStartingWith(log, "SP: gc #").size(), 1u);
  EXPECT_LT(db->stringPool.size(), poolSize - 9000);
  // 128 is not a multiple of 512, so no thread-row collection runs alongside.
  EXPECT_TRUE(entriesStartingWith(log, "TRN: gc #").empty());
}

TEST_F(ThreadEndTest, Every512thEndCollectsThreadRowsOnceSomePurgeHappened) {
  struct Case {
    const char* name;
    int32_t limit;
    bool disabled;
    bool collects;
  };
  const Case cases[] = {
      {"after purges", 50, false, true},
      {"switched off", 50, true, false},
      {"nothing purged", 1000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshDatabase();
    ScopedValue<int32_t> limitNow(globalOptions().deadThreadLimit, c.limit);
    // The hidden option is set only for the switched-off case; otherwise the pointer is null and
    // nothing is set.
    std::unique_ptr<HiddenOption> disable(c.disabled ? new HiddenOption("_disable_thread_gc") : nullptr);
    LogCapture log;
    const std::vector<int32_t> ended = runThreads(511);
    EXPECT_TRUE(entriesStartingWith(log, "TRN: gc #").empty());
    runThreads(1);
    const std::vector<std::string> lines = entriesStartingWith(log, "TRN: gc #");
    // Switched off, or with a limit of 1000 that 512 ends never pass, no collection is logged and
    // the oldest row survives.
    if (!c.collects) {
      EXPECT_TRUE(lines.empty());
      EXPECT_NE(rowOfSequence(ended[0]), nullptr);
      continue;
    }
    // Four special entries and 512 ended threads, of which the 462 purged ones go.
    ASSERT_EQ(lines.size(), 1u);
    // 512 ends plus four special entries make 516. With a limit of 50, 462 were purged and
    // deleted, leaving 54. The text from " ms=" onwards varies, so it is cut off.
    EXPECT_EQ(lines[0].substr(0, lines[0].find(" ms=")), "TRN: gc #0 516-462=54");
    EXPECT_EQ(rowOfSequence(ended[0]), nullptr);
    // With 462 purged, sequence indexes 462 to 511 stay in the list, so ended[500] keeps its row.
    EXPECT_NE(rowOfSequence(ended[500]), nullptr);
  }
}

namespace {

class ThreadRowCollectionTest : public ThreadEndTest {
 protected:
  // The row of a thread that ended and was purged: it has no thread number any more.
  int32_t purgedThread(int32_t* rowId = nullptr) {
    ThreadInfo* thread = startThread();
    // Clearing the number marks the row as purged without going through processThreadEnd; the row
    // itself outlives the ThreadInfo.
    db->threads.getRow(thread->threadRow, false)->threadNumber = 0;
    if (rowId != nullptr) *rowId = thread->threadRow;
    registry.liveThreads.remove(reinterpret_cast<int64_t>(thread));
    const int32_t sequence = int32_t(thread->sequenceNumber);
    delete thread;
    return sequence;
  }
  void addMonitorRow(int32_t thread, int32_t owner, int32_t stamp) {
    MonitorRecord& row = *db->monitors.getRow(db->monitors.ids.allocate(), true);
    // The thread goes in the first word and the owner in the third.
    row.key = MonitorKey{thread, 1, owner, 1};
    row.stamp = stamp;
  }
};

}  // namespace

TEST_F(ThreadRowCollectionTest, RowsThatNothingLiveRefersToAreDeleted) {
  const int32_t waiter = purgedThread();
  const int32_t owner = purgedThread();
  const int32_t thrower = purgedThread();
  const int32_t sampled = purgedThread();
  const int32_t eventThread = purgedThread();
  int32_t unreferencedRow = 0;
  const int32_t unreferenced = purgedThread(&unreferencedRow);
  int32_t ofDeletedMonitorRow = 0;
  const int32_t ofDeletedMonitor = purgedThread(&ofDeletedMonitorRow);
  ThreadInfo* live = startThread();  // unreferenced, but not purged

  addMonitorRow(waiter, owner, 1);
  // A stamp of -1 makes this a deleted monitor row, so its reference does not keep that thread's
  // row.
  addMonitorRow(ofDeletedMonitor, 0, -1);
  ExceptionRecord& exception = *db->exceptions.getRow(db->exceptions.ids.allocate(), true);
  exception.key = ExceptionKey{thrower, 1, 1, 1};
  exception.stamp = 1;
  TelemetryRecord& point = db->telemetry.rows.append();
  point.items.add(ThreadState{sampled, 0, 0, 0});
  point.stamp = 1;
  ASSERT_EQ(db->createEventTable(YString("Calls\n2\nuptime_ns\n1\nthread\n0\n")), 32);
  // An open event row whose thread column names eventThread keeps that thread's row.
  ASSERT_NE(openEventRow(held, 32, 5, 1000, 0, eventThread), nullptr);

  // Deleted rows are stamped with the negated current stamp, here -6.
  db->currentStamp = 6;
  LogCapture log;
  collectDeadThreadRecords(held);

  for (int32_t kept : {waiter, owner, thrower, sampled, eventThread}) EXPECT_NE(rowOfSequence(kept), nullptr) << kept;
  EXPECT_NE(rowOfSequence(int32_t(live->sequenceNumber)), nullptr);
  EXPECT_EQ(rowOfSequence(unreferenced), nullptr);
  EXPECT_EQ(rowOfSequence(ofDeletedMonitor), nullptr);
  // A deleted row is empty and stamped deleted, and its id is handed out again.
  const ThreadRecord& deleted = *db->threads.getRow(unreferencedRow, false);
  EXPECT_EQ(deleted.stamp, -6);
  EXPECT_EQ(deleted.sequenceNumber, 0);
  EXPECT_EQ(deleted.groupNameId, 0);
  const int32_t reused = db->threads.ids.peek();
  // peek gives the next id to be handed out, which must be one of the two freed rows.
  EXPECT_TRUE(reused == unreferencedRow || reused == ofDeletedMonitorRow) << reused;
  // Four special entries, seven purged threads and the live one; two deleted.
  const std::vector<std::string> lines = entriesStartingWith(log, "TRN: gc #");
  ASSERT_EQ(lines.size(), 1u);
  // Four special entries, seven purged threads and the live one make 12; deleting 2 leaves 10.
  EXPECT_EQ(lines[0].substr(0, lines[0].find(" ms=")), "TRN: gc #0 12-2=10");

  collectDeadThreadRecords(held);
  const std::vector<std::string> again = entriesStartingWith(log, "TRN: gc #");
  ASSERT_EQ(again.size(), 2u);
  // A second pass finds nothing left to delete, so it reports 10 rows and 0 deleted.
  EXPECT_EQ(again[1].substr(0, again[1].find(" ms=")), "TRN: gc #1 10-0");

  registry.liveThreads.remove(reinterpret_cast<int64_t>(live));
  delete live;
}

TEST_F(ThreadRowCollectionTest, AThreadColumnOfTwoSlotsIsABrokenInvariant) {
  ASSERT_EQ(db->createEventTable(YString("Calls\n2\nuptime_ns\n1\nthread\n0\n")), 32);
  ASSERT_NE(openEventRow(held, 32, 5, 1000, 0, purgedThread()), nullptr);
  EventTable& table = *db->eventTables[32];
  // Setting the thread column to a long type breaks what collection asserts, and collection stops
  // with the message below.
  table.columnTypes[table.threadColumn] = eventColumnLong;
  EXPECT_EQ(fatalErrorOf([&] { collectDeadThreadRecords(held); }), "error at DB:1122: assertion failed");
}

TEST_F(ThreadEndTest, WithoutADatabaseTheEndAndTheCollectionAreFatal) {
  ThreadInfo* thread = startThread();
  {
    ScopedValue<DB*> noDatabase(db, nullptr);
    EXPECT_EQ(fatalErrorOf([&] { processThreadEnd(thread, held); }), "error at ThreadInfo:349: db is NULL");
    // Both calls stop on the missing database; fatalErrorOf returns the message each one raised.
    EXPECT_EQ(fatalErrorOf([&] { collectDeadThreadRecords(held); }), "error at ThreadInfo:249: db is NULL");
  }
  // The failed end left the dead-thread list empty. Once the database is restored, the thread is
  // ended for real, which also deletes it.
  EXPECT_TRUE(registry.deadThreads.size == 0);
  endThread(thread);
}
