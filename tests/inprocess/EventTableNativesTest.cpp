/*
 * Drives the agent's event-table and message natives the way Java code would, through
 * CallbackTest's callInt, callVoid and callObject with JNI signatures, and reads the results
 * straight from the test database. A row is addressed by its key: the helpers turn a key into a
 * row id, read its 32-bit slots, join two slots into a 64-bit cell and look up string ids. Each
 * test makes its tables, then makes and fills rows, calls replay, and only then checks. Once
 * announceThread has run, ownRecord gives the test thread a buffer of its own; before that, its
 * events go to the shared unretrievedThread record.
 */
#include <gtest/gtest.h>
#include <jvmti.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "agent/capture/Clears.h"
#include "agent/db/DB.h"
#include "agent/db/EventRows.h"
#include "agent/db/EventTable.h"
#include "agent/probes/ProbeRegistry.h"
#include "agent/recording/FrameTree.h"
#include "agent/recording/MethodStore.h"
#include "agent/recording/ThreadEvents.h"
#include "agent/recording/ThreadInfo.h"
#include "agent/recording/ThreadRegistry.h"
#include "agent/state/JvmtiEnvironments.h"
#include "agent/state/Options.h"
#include "agent/support/NamedLocks.h"
#include "tests/inprocess/CallbackFixture.h"
#include "tests/inprocess/FrameRows.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedValue.h"
#include "tests/support/TestDatabase.h"

// Event tables made, filled, cleared and described through the Callback natives, and the messages that
// land in the "Message" table. The row natives append to the calling thread's buffer: their rows appear
// once the buffers are replayed.

namespace {

// Columns: 0 uptime_ns (slots 0-1), 1 uptime_ns.end (2-3), 2 thread (4), 3 Count (5), 4 Bytes (6-7),
// 5 Name (8).
constexpr char callsDescription[] =
    "Calls\n6\nuptime_ns\n1\nuptime_ns.end\n1\nthread\n0\nCount\n0\nBytes\n1\nName\n2\n";
// These are column numbers as the natives take them, not slot numbers: Bytes is column 4 but
// occupies slots 6 and 7.
constexpr jint endColumn = 1, countColumn = 3, bytesColumn = 4, nameColumn = 5;

using Message = std::tuple<std::string, std::string, std::string>;  // category, message, detail

// Every test starts from an empty TestDatabase, so the first table made gets firstEventTableId,
// which the error text in the out-of-range test shows as #32.
class EventTableNatives : public CallbackTest {
 protected:
  // All tables are made for the probe class com.example.Probe. The listing test later finds that
  // probe through findTopProbe to check the table ids it kept.
  jint createTable(const char* description) {
    return callInt("createEventTable", "(Ljava/lang/String;Ljava/lang/String;)I", string("com.example.Probe"),
                   string(description));
  }
  jint createRow(jint table) { return callInt("createEventTableRow", "(I)I", table); }
  void setInt(jint table, jint key, jint column, jint value) {
    callVoid("setEventTableInt32Column", "(IIII)V", table, key, column, value);
  }
  void setLong(jint table, jint key, jint column, jlong value) {
    callVoid("setEventTableLongColumn", "(IIIJ)V", table, key, column, value);
  }
  // A null value reaches the native as a null jstring, not as an empty string.
  void setString(jint table, jint key, jint column, const char* value) {
    callVoid("setEventTableStringColumn", "(IIILjava/lang/String;)V", table, key, column,
             value == nullptr ? jstring(nullptr) : string(value));
  }
  // noEndTime becomes the Java boolean, and the trailing String argument is always null here.
  void close(jint table, jint key, bool noEndTime) {
    callVoid("closeEventTableRow", "(IIZLjava/lang/String;)V", table, key, noEndTime ? JNI_TRUE : JNI_FALSE,
             jstring(nullptr));
  }

  // Replays every buffer, the test thread's own record's too (it is in no registry).
  void replay() {
    // Both replays take the held lock object as an argument. The test thread's own record goes
    // first because no registry walk would reach it.
    YCriticalSectionLock held(&ourLock(), "Test:3");
    if (ownRecord != nullptr) processThreadEvents(ownRecord, held);
    processAllThreadEvents(held);
  }

  // The live row of a key, or null.
  const EventRecord* rowOf(jint key) {
    // A key without a row gives an id below 1. A row whose stamp is zero or less counts as
    // deleted, so a replayed delete also makes this return null.
    const int32_t id = getEventRowIdOfKey(key);
    const EventRecord* row = id < 1 ? nullptr : database->events.getRow(id, false);
    return row != nullptr && row->stamp > 0 ? row : nullptr;
  }
  int64_t longCell(const EventRecord* row, int32_t slot) {
    // Two consecutive 32-bit slots hold a 64-bit cell, low word first. For 2^40 + 5, slot 6 holds
    // 5 and slot 7 holds 256, and (256 << 32) | 5 gives the value back. Casting through uint32_t
    // keeps the low word's sign from spilling into the high half.
    return int64_t(uint64_t(uint32_t(row->slots[slot + 1])) << 32 | uint32_t(row->slots[slot]));
  }
  std::string textOfId(int32_t id) {
    const StringRecord* row = database->strings.findRow(id);
    return row == nullptr || row->body == nullptr ? "<none>" : row->body;
  }
  int32_t liveRows(jint table) {
    int32_t live = 0;
    // The bool adds 1 for each live row of this table; deleted rows and rows of other tables add
    // 0.
    database->events.forEachRow(
        [&](int64_t, const EventRecord& row) { live += row.stamp > 0 && row.tableId == table; });
    return live;
  }

  // The rows of the "Message" table in the order of their keys.
  std::vector<Message> messages() {
    int32_t table = -1;
    // Scans every dynamic table id for the one named Message. If there is none, table stays -1 and
    // no row matches below.
    for (int32_t id = firstEventTableId; id < eventTableIdLimit; id++) {
      if (database->eventTables[id] != nullptr && database->eventTables[id]->name.equals("Message")) table = id;
    }
    std::vector<std::pair<int32_t, Message>> keyed;
    database->events.forEachRow([&](int64_t, const EventRecord& row) {
      if (row.stamp < 1 || row.tableId != table) return;
      // Slots 2, 3 and 4, right after the two start-time slots, hold the string ids of the
      // category, the message and the detail.
      keyed.emplace_back(row.rowKey, Message(textOfId(row.slots[2]), textOfId(row.slots[3]), textOfId(row.slots[4])));
    });
    // Keys grow with each row made, as the first test checks, so sorting by key puts the rows in
    // the order of the calls that made them.
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Message> found;
    for (const auto& entry : keyed) found.push_back(entry.second);
    return found;
  }

  // A record of the calling thread with this name, for the length of the test.
  void announceThread(const char* name) {
    YCriticalSectionLock held(&ourLock(), "Test:1");
    // A null thread argument attaches the record to the calling thread. From then on, that
    // thread's natives write to ownRecord's buffer instead of the shared one.
    ownRecord = new ThreadInfo(YString(name), YString(), 0, 0, nullptr, false);
    ASSERT_EQ(setThreadRecord(nullptr, ownRecord), JVMTI_ERROR_NONE);
  }
  void TearDown() override {
    // The record is detached before it is deleted, and deleted under the lock, so neither a native
    // nor a replay can reach freed memory.
    if (ownRecord != nullptr) {
      setThreadRecord(nullptr, nullptr);
      YCriticalSectionLock held(&ourLock(), "Test:2");
      delete ownRecord;
    }
    CallbackTest::TearDown();
  }

  TestDatabase database;
  ThreadInfo* ownRecord = nullptr;
};

}  // namespace

TEST_F(EventTableNatives, AProbesRowIsMadeFilledAndClosedThroughTheNatives) {
  const jint table = createTable(callsDescription);
  // A fresh database hands its first table firstEventTableId.
  ASSERT_EQ(table, firstEventTableId);
  const jint key = createRow(table);
  ASSERT_GT(key, 0);
  setInt(table, key, countColumn, 7);
  setLong(table, key, bytesColumn, (jlong(1) << 40) + 5);
  setString(table, key, nameColumn, "a name");
  close(table, key, false);
  ASSERT_EQ(pendingRuntimeException(), "<none>");
  // Nothing reaches the table before the replay.
  EXPECT_EQ(rowOf(key), nullptr);
  // The create, the three cells and the close all sat in the shared buffer; this replay is what
  // makes the row live.
  replay();

  const EventRecord* row = rowOf(key);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->tableId, table);
  // Slots 0-1 hold the start uptime and slots 2-3 the end written by the close, which cannot come
  // before the start.
  EXPECT_GT(longCell(row, 0), 0);
  EXPECT_GE(longCell(row, 2), longCell(row, 0));
  // A thread without a record of its own writes to the shared record of such threads.
  EXPECT_EQ(row->slots[4], int32_t(unretrievedThread->sequenceNumber));
  EXPECT_EQ(row->slots[5], 7);
  EXPECT_EQ(longCell(row, 6), (int64_t(1) << 40) + 5);
  EXPECT_EQ(textOfId(row->slots[8]), "a name");

  // Keys are never handed out twice, across tables too.
  EXPECT_GT(createRow(table), key);

  // The delete is buffered like everything else, so the row stays live until the next replay.
  callVoid("deleteEventTableRow", "(II)V", table, key);
  EXPECT_NE(rowOf(key), nullptr);
  replay();
  EXPECT_EQ(rowOf(key), nullptr);
  EXPECT_EQ(pendingRuntimeException(), "<none>");
}

TEST_F(EventTableNatives, AThreadWithARecordWritesToItsOwnBuffer) {
  announceThread("worker");
  const jint table = createTable(callsDescription);
  // Read after the table is made, so only the row and the cell below could change the shared
  // count.
  const int32_t sharedWords = unretrievedThread->eventsUsed.load();
  const jint key = createRow(table);
  setInt(table, key, countColumn, 3);
  // The row creation and the Int32 cell together take 11 words of ownRecord's buffer, and the
  // shared buffer does not grow at all.
  EXPECT_EQ(ownRecord->eventsUsed.load(), 6 + 5);
  EXPECT_EQ(unretrievedThread->eventsUsed.load(), sharedWords);
  replay();
  ASSERT_NE(rowOf(key), nullptr);
  EXPECT_EQ(rowOf(key)->slots[4], int32_t(ownRecord->sequenceNumber));
  EXPECT_EQ(rowOf(key)->slots[5], 3);
}

TEST_F(EventTableNatives, ARowTakesTheTracedFrameOrTheJavaStackWhenItsTableHasAFrameColumn) {
  announceThread("worker");
  // The frame column has type 0 like Count and follows the two uptime slots, so its value sits in
  // slot 2.
  const jint withFrame = createTable("Framed\n2\nuptime_ns\n1\nframe\n0\n");
  const int32_t method = getOrCreateMethod("com.example.Shop", "checkout", "()", "void", "", false);
  const int32_t traced = getOrCreateChildFrame(0, method, 0);

  // A thread whose traced stack is in step with this tracing period: its traced frame at replay, no
  // stack capture.
  ownRecord->stackSynchronised = true;
  // An epoch matching the current tracingEpoch, together with stackSynchronised, makes the row
  // take currentTracedFrame instead of capturing the stack.
  ownRecord->epochSeen = tracingEpoch.load();
  ownRecord->currentTracedFrame = traced;
  const jint tracedKey = createRow(withFrame);
  replay();
  EXPECT_EQ(rowOf(tracedKey)->slots[2], traced);

  // Otherwise the Java stack of the caller: NativeCaller.main -> relay -> inNative, which makes the row.
  ownRecord->stackSynchronised = false;
  const jclass caller = env->FindClass("NativeCaller");
  ASSERT_NE(caller, nullptr);
  // The native below is a captureless lambda that the unary plus turns into a plain function
  // pointer. It can't capture anything, so the table id goes in and the key comes out through
  // these statics.
  static jint framedTable = 0;
  static jint capturedKey = 0;
  framedTable = withFrame;
  // inNative is bound to NativeCaller's native method. Calling main runs Java code down to it, so
  // createEventTableRow has a real Java stack above it.
  JNINativeMethod natives[] = {{const_cast<char*>("inNative"), const_cast<char*>("(Ljava/lang/String;I)V"),
                                reinterpret_cast<void*>(+[](JNIEnv* nativeEnv, jclass, jstring, jint) {
                                  capturedKey = createEventTableRow(nativeEnv, framedTable);
                                })}};
  ASSERT_EQ(env->RegisterNatives(caller, natives, 1), 0);
  const jobjectArray arguments = env->NewObjectArray(0, env->FindClass("java/lang/String"), nullptr);
  env->CallStaticVoidMethod(caller, env->GetStaticMethodID(caller, "main", "([Ljava/lang/String;)V"), arguments);
  const bool threw = env->ExceptionCheck();
  // Unregistered before the assertion can return early, so a failure does not leave the class
  // bound to this lambda.
  env->UnregisterNatives(caller);
  ASSERT_FALSE(threw);
  replay();
  ASSERT_NE(rowOf(capturedKey), nullptr);
  const int32_t frame = rowOf(capturedKey)->slots[2];
  ASSERT_GT(frame, 0);
  std::string names;
  // Joins the method names of the frame's path with ">". Searching for a substring allows other
  // frames around the three expected ones.
  for (const FrameStep& step : framePath(frame)) {
    const MethodRecord* method = database->methods.findRow(step.method);
    names += (method == nullptr ? "?" : textOfId(method->nameId)) + ">";
  }
  EXPECT_NE(names.find("main>relay>inNative>"), std::string::npos) << names;
}

TEST_F(EventTableNatives, NoRowIsMadeForAnUnknownTableAFullOneOrAnAgentThread) {
  const jint table = createTable(callsDescription);
  // Ids below firstEventTableId belong to the fixed tables, table + 1 has not been made, and 128
  // is no made table either. Every one of them gets key 0.
  for (jint id : {20, 31, 128, table + 1}) EXPECT_EQ(createRow(id), 0) << id;

  {
    // ScopedValue puts the global limit back when the block ends, so later steps and tests see the
    // previous value.
    ScopedValue<int32_t> limit(globalOptions().probeTableLengthLimit, 1);
    ASSERT_GT(createRow(table), 0);
    replay();
    // The replay put the first row into the table, so the limit of one is now reached and the
    // native refuses with 0.
    EXPECT_EQ(createRow(table), 0);
    // The callers go on with key 0, which names no row: their cells are dropped and no row appears.
    const int32_t words = unretrievedThread->eventsUsed.load();
    setInt(table, 0, countColumn, 1);
    setLong(table, -1, bytesColumn, 1);
    setString(table, 0, nameColumn, "dropped");
    // Cells for key 0 or a negative key are not even appended: the shared buffer's word count
    // stays where it was.
    EXPECT_EQ(unretrievedThread->eventsUsed.load(), words);
    replay();
    EXPECT_EQ(liveRows(table), 1);
  }

  // For a thread carrying this agent-thread name, the row native returns 0 even outside the limit
  // block.
  announceThread("BZPAgent-CpuSampler");
  EXPECT_EQ(createRow(table), 0);
  // Its messages are still written.
  callVoid("message", "(Ljava/lang/String;Ljava/lang/String;)V", string("from the agent"), string(""));
  replay();
  EXPECT_EQ(messages(), std::vector<Message>({{"Profiler", "from the agent", ""}}));
  EXPECT_EQ(pendingRuntimeException(), "<none>");
}

TEST_F(EventTableNatives, ClosingWithoutEndTimeOrTooSoonAndDeletingAForeignKey) {
  const jint table = createTable(callsDescription);
  const jint kept = createRow(table);
  // With noEndTime set, the end slots keep 0 after replay.
  close(table, kept, true);
  replay();
  ASSERT_NE(rowOf(kept), nullptr);
  EXPECT_EQ(longCell(rowOf(kept), 2), 0);

  // A row closed right after it was made lasts less than this minimum, so its replay leaves no
  // live row.
  callVoid("setMinimumRecordedLastingEventTime", "(II)V", table, jint(60000));
  const jint tooShort = createRow(table);
  close(table, tooShort, false);
  replay();
  EXPECT_EQ(rowOf(tooShort), nullptr);
  // Ids below 32 are the fixed tables: nothing to tune there.
  callVoid("setMinimumRecordedLastingEventTime", "(II)V", jint(5), jint(60000));

  // The key of a row in one table does not delete it through another.
  const jint other = createTable("Other\n1\nuptime_ns\n1\n");
  // Deleting kept through a table that does not own it is ignored at replay and raises no
  // exception.
  callVoid("deleteEventTableRow", "(II)V", other, kept);
  replay();
  EXPECT_NE(rowOf(kept), nullptr);
  EXPECT_EQ(pendingRuntimeException(), "<none>");
}

TEST_F(EventTableNatives, AMasterRowLeftOpenIsClosedWhenADependentNamesIt) {
  LogCapture log;
  const jint master = createTable("Request\n3\nuptime_ns\n1\nuptime_ns.end\n1\nURL\n2\n");
  // The dependent's second column is named by the master table's id in decimal and has type 3. Its
  // Int32 cell holds a master row's key.
  const std::string dependentDescription = "Query\n2\nuptime_ns\n1\n" + std::to_string(master) + "\n3\n";
  const jint dependent = createTable(dependentDescription.c_str());
  ASSERT_GT(dependent, master);

  const jint open = createRow(master);
  const jint query = createRow(dependent);
  setInt(dependent, query, 1, open);
  replay();
  // Naming a master row that is still open makes the replay close it at the dependent row's start
  // time. The replay also logs a warning that names both tables and both keys.
  EXPECT_EQ(longCell(rowOf(open), 2), longCell(rowOf(query), 0));
  bool warned = false;
  for (const std::string& line : log.entries()) {
    warned |= line.rfind("warning: incorrect probe behavior: master table row had not been closed", 0) == 0 &&
              line.find("  master: Request; eventId=" + std::to_string(open)) != std::string::npos &&
              line.find("  dependent: Query; eventId=" + std::to_string(query)) != std::string::npos;
  }
  EXPECT_TRUE(warned);

  const jint closed = createRow(master);
  close(master, closed, false);
  replay();
  const int64_t end = longCell(rowOf(closed), 2);
  // A dependent that names an already closed master row leaves the master's end time as it was.
  setInt(dependent, createRow(dependent), 1, closed);
  replay();
  EXPECT_EQ(longCell(rowOf(closed), 2), end);
  EXPECT_EQ(pendingRuntimeException(), "<none>");
}

TEST_F(EventTableNatives, ACellOutsideTheTableIsDroppedAtReplayWithoutFailingTheCaller) {
  LogCapture log;
  const jint table = createTable(callsDescription);
  const jint key = createRow(table);
  // Column 6 lies past the last column (5). The Int32 set on Bytes does not match that column's
  // two-slot width. Both cells are dropped, while the Count cell after them still lands.
  setInt(table, key, 6, 1);
  setInt(table, key, bytesColumn, 1);  // a two-slot column
  setInt(table, key, countColumn, 2);
  EXPECT_EQ(pendingRuntimeException(), "<none>");
  replay();
  EXPECT_EQ(rowOf(key)->slots[5], 2);
  EXPECT_EQ(longCell(rowOf(key), 6), 0);
  int32_t errors = 0;
  // Expects one error line per dropped cell, each naming table #32.
  for (const std::string& line : log.entries()) errors += line.rfind("error: event table #32 has no", 0) == 0;
  EXPECT_EQ(errors, 2);
}

TEST_F(EventTableNatives, TablesAreDescribedListedAndClearedByName) {
  const jint table = createTable(callsDescription);
  // The description comes back character for character as it was given.
  EXPECT_EQ(textOf(callObject("getEventTableDescription", "(I)Ljava/lang/String;", table)), callsDescription);
  for (jint id : {31, 128, table + 1}) {
    EXPECT_EQ(callObject("getEventTableDescription", "(I)Ljava/lang/String;", id), nullptr) << id;
  }
  // Refused descriptions pass the database's code through.
  EXPECT_EQ(createTable(""), eventTableNoLines);
  // An empty description and one with a single Count column are refused. In each case
  // createEventTable returns the database's code in place of an id.
  EXPECT_EQ(createTable("Calls\n1\nCount\n0\n"), eventTableBrokenColumnRules);
  // The probe keeps the ids of the tables made for it, never a refusal code.
  const TopProbe* probe = findTopProbe(YString("com.example.Probe"));
  ASSERT_NE(probe, nullptr);
  ASSERT_GE(probe->tableIds.size, 1);
  EXPECT_EQ(probe->tableIds[probe->tableIds.size - 1], table);
  for (int32_t i = 0; i < probe->tableIds.size; i++) EXPECT_GE(probe->tableIds[i], firstEventTableId);

  createRow(table);
  replay();
  // A row still in the buffer at the clear is cleared with the rest.
  createRow(table);
  EXPECT_EQ(textOf(callObject("getTopEventTableNames", "()Ljava/lang/String;")), "Calls");
  // Table names are separated by newlines, and the unknown name is skipped. The resulting message
  // repeats the whole request and then lists what was actually cleared.
  callVoid("clearEventTables", "(Ljava/lang/String;)V", string("Calls\nNo such table"));
  replay();
  // Both rows are gone: the replayed one and the one that was still in the buffer at the clear.
  EXPECT_EQ(liveRows(table), 0);
  EXPECT_EQ(
      messages(),
      std::vector<Message>({{"Profiler", "Tables cleared", "Calls\nNo such table\n\nActually cleared:\n#32 Calls\n"}}));
  EXPECT_EQ(pendingRuntimeException(), "<none>");
}

TEST_F(EventTableNatives, MessagesGoToTheLogAndTheMessageTable) {
  LogCapture log;
  callVoid("message", "(Ljava/lang/String;Ljava/lang/String;)V", string("Something happened"), string("details"));
  callVoid("message", "(Ljava/lang/String;Ljava/lang/String;)V", string("Alone"), string(""));
  callVoid("messageToTable", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V", string("Probe"),
           string("text"), string("more"));
  ASSERT_EQ(pendingRuntimeException(), "<none>");
  replay();
  // The log gets "message: detail", or the message alone when the detail is empty. messageToTable
  // writes only to the table.
  EXPECT_EQ(log.entries(), std::vector<std::string>({"Something happened: details", "Alone"}));
  EXPECT_EQ(messages(),
            std::vector<Message>(
                {{"Profiler", "Something happened", "details"}, {"Profiler", "Alone", ""}, {"Probe", "text", "more"}}));

  callVoid("messageToTable", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V", string("Probe"),
           jstring(nullptr), string("more"));
  // A null message makes the native fail an assertion and leave a Java exception for the caller,
  // and no fourth row is written.
  EXPECT_EQ(pendingRuntimeException(), "assertion failed in native code; see agent log for detail");
  replay();
  EXPECT_EQ(messages().size(), 3u);
}

TEST_F(EventTableNatives, WhenTheMessageTableCannotBeMadeMessagesAreDroppedForGood) {
  // With no table id left, the Message table can't be made, so the first message is lost.
  database->nextEventTableId = eventTableIdLimit;
  callVoid("message", "(Ljava/lang/String;Ljava/lang/String;)V", string("lost"), string(""));
  // Ids are available again, yet the second message is dropped too: no table 40 is made and the
  // counter stays where it was set.
  database->nextEventTableId = 40;
  callVoid("message", "(Ljava/lang/String;Ljava/lang/String;)V", string("lost too"), string(""));
  EXPECT_EQ(pendingRuntimeException(), "<none>");
  EXPECT_EQ(database->eventTables[40], nullptr);
  EXPECT_EQ(database->nextEventTableId, 40);
}
