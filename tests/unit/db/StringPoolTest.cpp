/*
 * Tests the string pool, which turns texts into ids that are rows of the strings table. The tests
 * cover lookup by content, null giving id 0, logging of the first pin, and when a collection runs
 * and which texts it keeps. They also check that dropped ids are reused and that a new text is
 * fatal with no database. The helpers read rows of the global db directly: fillPoolTo grows the
 * pool until a collect call has work to do, and holds and isDropped check the row that the pool
 * left behind for an id.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "agent/db/DB.h"
#include "agent/db/EventRows.h"
#include "agent/recording/ThreadInfo.h"
#include "agent/support/NamedLocks.h"
#include "tests/support/FatalErrorOutput.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDatabase.h"

namespace {

// Adds texts "<prefix><n>" until the pool holds `size` texts; their ids.
std::vector<int32_t> fillPoolTo(int32_t size, const std::string& prefix) {
  // The loop runs until the pool size reaches the target, not for a fixed count, so a text that
  // already exists adds no row and the loop moves on to the next n. The returned ids can then
  // include ids that were already present, and the list is empty when the pool is already at or
  // above `size`.
  std::vector<int32_t> ids;
  for (int32_t n = 0; db->stringPool.size() < size; n++) ids.push_back(getStringId((prefix + std::to_string(n)).c_str()));
  return ids;
}

std::vector<std::string> collectionLines(const LogCapture& log) {
  std::vector<std::string> lines;
  for (const std::string& entry : log.entries()) {
    // rfind with start position 0 only matches at the front, so this is a prefix test.
    if (entry.rfind("SP: gc", 0) == 0) lines.push_back(entry);
  }
  return lines;
}

bool isDropped(int32_t id) {
  const StringRecord* row = db->strings.findRow(id);
  // A dropped text keeps its row but loses its body, and the row is stamped with the negated
  // current stamp. With currentStamp 5, a dropped row reads stamp -5.
  return row != nullptr && row->body == nullptr && row->stamp == -db->currentStamp;
}

bool holds(int32_t id, const std::string& text) {
  const StringRecord* row = db->strings.findRow(id);
  // A live row needs a body equal to `text` and a positive stamp, so a deleted row with its body
  // intact does not count.
  return row != nullptr && row->body != nullptr && text == row->body && row->stamp > 0;
}

// Fills one row of a table through `set` and stamps it.
template <class Record, class Set>
void plant(DBTable<Record>& table, int32_t row, Set set, int32_t stamp = 1) {
  // getRow with true creates the row if needed. The stamp defaults to 1, and a stamp of 0 leaves
  // the row unstamped.
  Record& record = *table.getRow(row, true);
  set(record);
  record.stamp = stamp;
}

using StringPoolTest = DatabaseTest;

}  // namespace

TEST_F(StringPoolTest, SameTextGivesTheSameIdAndOneRow) {
  database->currentStamp = 3;
  const int32_t size = database->stringPool.size();
  const int32_t id = getStringId("com.example.Worker");
  // Taken after the first insert, so the repeated lookups below must not allocate a new id.
  const int32_t nextId = database->strings.ids.peek();
  EXPECT_GE(id, 1);
  EXPECT_EQ(getStringId("com.example.Worker"), id);
  // The temporary std::string has a different buffer, so a match here proves lookup by content.
  EXPECT_EQ(getStringId(std::string("com.example.Worker").c_str()), id);  // by content, not by pointer
  EXPECT_EQ(database->strings.ids.peek(), nextId);
  // Three lookups of one text add exactly one row.
  EXPECT_EQ(database->stringPool.size(), size + 1);
  EXPECT_TRUE(holds(id, "com.example.Worker"));
  // A new row is stamped with the stamp current when it was made.
  EXPECT_EQ(database->strings.findRow(id)->stamp, 3);

  // The empty text is a real text with its own nonzero id, unlike null.
  const int32_t empty = getStringId("");
  EXPECT_GE(empty, 1);
  EXPECT_NE(empty, id);
}

TEST_F(StringPoolTest, NullTextIsZeroAndAddsNothing) {
  const int32_t size = database->stringPool.size();
  const int32_t nextId = database->strings.ids.peek();
  // Null yields 0 whether or not a pin is asked for, and it neither adds a row nor takes an id.
  EXPECT_EQ(getStringId(nullptr), 0);
  EXPECT_EQ(getStringId(nullptr, true), 0);
  EXPECT_EQ(database->stringPool.size(), size);
  EXPECT_EQ(database->strings.ids.peek(), nextId);
}

TEST_F(StringPoolTest, FirstPinOfAnIdIsLogged) {
  const int32_t plain = getStringId("pinned later");
  LogCapture log;
  // Pinning a text that already exists returns its old id.
  EXPECT_EQ(getStringId("pinned later", true), plain);
  EXPECT_EQ(getStringId("pinned later", true), plain);
  const int32_t atOnce = getStringId("pinned at once", true);
  getStringId("pinned at once", true);
  getStringId("never pinned");
  // Only the first pin of each id is logged, whether it pins an existing text or makes a new one.
  // Repeated pins and unpinned lookups log nothing.
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"SP: pin pinned later", "SP: pin pinned at once"}));
  EXPECT_TRUE(database->stringPool.isPinned(plain));
  EXPECT_TRUE(database->stringPool.isPinned(atOnce));
  EXPECT_FALSE(database->stringPool.isPinned(getStringId("never pinned")));
}

TEST_F(StringPoolTest, CollectsAtTenThousandTextsThenAfterTwoThousandMore) {
  // Texts that begin with "tele." are always kept, so the pool keeps its size across collections.
  LogCapture log;
  fillPoolTo(9999, "tele.point.");
  database->stringPool.collect(*database);
  EXPECT_TRUE(collectionLines(log).empty());

  // Asking for tele.point.0 onward again returns existing ids, so just one new text is added,
  // taking the pool from 9999 to exactly 10000.
  fillPoolTo(10000, "tele.point.");
  database->stringPool.collect(*database);
  std::vector<std::string> lines = collectionLines(log);
  ASSERT_EQ(lines.size(), 1u);
  // The first collection is numbered #0 and drops nothing, because every text is a kept "tele."
  // text.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("SP: gc #0 0 ms=\\d+ sz=10000 p=0 t=\\d+"))) << lines[0];
  EXPECT_EQ(database->stringPool.size(), 10000);

  // A new prefix adds 1999 new texts, one short of the 2000 more that the next collection needs.
  fillPoolTo(11999, "tele.more.");
  database->stringPool.collect(*database);
  EXPECT_EQ(collectionLines(log).size(), 1u);

  fillPoolTo(12000, "tele.more.");
  database->stringPool.collect(*database);
  lines = collectionLines(log);
  ASSERT_EQ(lines.size(), 2u);
  // At 12000 texts the second collection runs, numbered #1.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("SP: gc #1 0 ms=\\d+ sz=12000 p=0 t=\\d+"))) << lines[1];
}

TEST_F(StringPoolTest, DropsTextsNoRowRefersTo) {
  const int32_t pinned = getStringId("keep.pinned", true);
  const int32_t telemetry = getStringId("tele.keep");
  const int32_t propertyValue = getStringId("keep.property.value");
  database->setProperty("test.property", propertyValue);
  const int32_t deadThreadName = getStringId("keep.dead.thread");
  ThreadRecord& deadThread = *database->threads.getRow(database->threads.ids.allocate(), true);
  deadThread.nameId = deadThreadName;
  // A thread row with a negative stamp, which is a deleted thread, still keeps its name text.
  deadThread.stamp = -1;
  const int32_t unreferenced = getStringId("drop.me");
  const int32_t deletedRow = getStringId("keep.deleted.row");
  // This string row is already deleted before the collection. The checks below show that the
  // collection leaves its body and stamp untouched.
  database->strings.findRow(deletedRow)->stamp = -1;
  const int32_t threadName = vmStartThread->cachedNameId;
  // None of the fillers is referenced, so all of them should be dropped, and their number brings
  // the pool to the collection threshold.
  const std::vector<int32_t> fillers = fillPoolTo(10000, "filler.");

  // Dropped rows take the negation of this stamp, which isDropped checks for.
  database->currentStamp = 5;
  LogCapture log;
  database->stringPool.collect(*database);

  EXPECT_TRUE(holds(pinned, "keep.pinned"));
  EXPECT_TRUE(holds(telemetry, "tele.keep"));
  EXPECT_TRUE(holds(propertyValue, "keep.property.value"));
  EXPECT_TRUE(holds(deadThreadName, "keep.dead.thread"));
  EXPECT_TRUE(holds(threadName, "VM Start"));
  EXPECT_TRUE(isDropped(unreferenced));
  EXPECT_STREQ(database->strings.findRow(deletedRow)->body, "keep.deleted.row");
  // The stamp stays -1 rather than becoming -5, so this row is not counted as dropped by this
  // collection.
  EXPECT_EQ(database->strings.findRow(deletedRow)->stamp, -1);
  for (const int32_t id : fillers) ASSERT_TRUE(isDropped(id)) << id;

  const int32_t dropped = 10000 - database->stringPool.size();
  // The fillers plus "drop.me" are a lower bound, because texts made by the fixture may be dropped
  // too.
  EXPECT_GE(dropped, int32_t(fillers.size()) + 1);
  const std::vector<std::string> lines = collectionLines(log);
  ASSERT_EQ(lines.size(), 1u);
  // The log line carries the count of dropped texts and the pool size after the collection,
  // checked here against numbers derived from the pool.
  const std::string expected = "SP: gc #0 " + std::to_string(dropped) + " ms=\\d+ sz=" +
                               std::to_string(database->stringPool.size()) + " p=1 t=1";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(expected))) << lines[0];

  // The kept texts keep their ids; a dropped text asked again is a new text.
  EXPECT_EQ(getStringId("keep.pinned"), pinned);
  EXPECT_EQ(getStringId("tele.keep"), telemetry);
  // The dropped text gets a fresh live row, and the pool grows by one.
  const int32_t again = getStringId("drop.me");
  EXPECT_TRUE(holds(again, "drop.me"));
  EXPECT_EQ(database->stringPool.size(), 10000 - dropped + 1);
}

TEST_F(StringPoolTest, DroppedIdGoesToTheNextNewText) {
  const std::vector<int32_t> fillers = fillPoolTo(10000, "filler.");
  database->stringPool.collect(*database);
  // A set, so any dropped filler id counts as a match for the reused id.
  const std::set<int32_t> dropped(fillers.begin(), fillers.end());
  const int32_t size = database->stringPool.size();

  database->currentStamp = 7;
  const int32_t id = getStringId("brand new");
  // The next new text takes one of the ids that the collection dropped.
  EXPECT_EQ(dropped.count(id), 1u) << id;
  EXPECT_TRUE(holds(id, "brand new"));
  // The reused row takes the stamp current when it is reused, not its old one.
  EXPECT_EQ(database->strings.findRow(id)->stamp, 7);
  EXPECT_EQ(database->stringPool.size(), size + 1);
  EXPECT_EQ(getStringId("brand new"), id);
}

TEST_F(StringPoolTest, KeepsTheTextsThatEachTableRefersTo) {
  // Each case puts the text's id into one field of one row; only the fields that hold string ids keep it.
  struct Case {
    const char* what;
    std::function<void(int32_t id, int32_t row)> plant;
    bool kept;
  };
  DB& d = *database;
  // An event table whose slots are: uptime_ns 0-1, exception_str 2, Name 3, Class 4, Count 5, Size 6-7.
  ASSERT_EQ(d.createEventTable(
                YString("Probe\n6\nuptime_ns\n1\nexception_str\n2\nName\n2\nClass\n4\nCount\n0\nSize\n5\n")),
            32);
  // The inner lambda copies slot and stamp because the outer call ends before the case runs. d and
  // held are taken by reference from the test body, which outlives every call.
  const auto eventCell = [&](int32_t slot, int32_t stamp) {
    return [&, slot, stamp](int32_t id, int32_t row) {
      // The event row is opened in table 32, the table created above.
      EventRecord* record = openEventRow(held, 32, row, 1, 0, 0);
      record->slots[slot] = id;
      record->stamp = stamp;
    };
  };
  const std::vector<Case> cases = {
      {"event exception text", eventCell(2, 1), true},
      {"event string cell", eventCell(3, 1), true},
      {"event class name cell", eventCell(4, 1), true},
      {"event int cell", eventCell(5, 1), false},
      {"event long cell", eventCell(6, 1), false},
      {"deleted event row", eventCell(3, -1), false},
      {"thread name", [&](int32_t id, int32_t row) { plant(d.threads, row, [id](ThreadRecord& r) { r.nameId = id; }); }, true},
      {"thread group name",
       [&](int32_t id, int32_t row) { plant(d.threads, row, [id](ThreadRecord& r) { r.groupNameId = id; }); }, true},
      {"method name", [&](int32_t id, int32_t row) { plant(d.methods, row, [id](MethodRecord& r) { r.nameId = id; }); }, true},
      {"method parameters",
       [&](int32_t id, int32_t row) { plant(d.methods, row, [id](MethodRecord& r) { r.parametersId = id; }); }, true},
      {"method class",
       [&](int32_t id, int32_t row) { plant(d.methods, row, [id](MethodRecord& r) { r.classNameId = id; }); }, true},
      {"method return type",
       [&](int32_t id, int32_t row) { plant(d.methods, row, [id](MethodRecord& r) { r.returnTypeId = id; }); }, true},
      {"method source file",
       [&](int32_t id, int32_t row) { plant(d.methods, row, [id](MethodRecord& r) { r.sourceFileId = id; }); }, true},
      {"monitor class",
       [&](int32_t id, int32_t row) { plant(d.monitors, row, [id](MonitorRecord& r) { r.key.classTag = id; }); }, true},
      {"monitor owner",
       [&](int32_t id, int32_t row) { plant(d.monitors, row, [id](MonitorRecord& r) { r.key.owner = id; }); }, false},
      {"instance count class",
       [&](int32_t id, int32_t row) { plant(d.instanceCounts, row, [id](InstanceCountRecord& r) { r.classNameId = id; }); },
       true},
      {"snapshot path",
       [&](int32_t id, int32_t row) { plant(d.snapshots, row, [id](SnapshotRecord& r) { r.pathId = id; }); }, true},
      {"generation name",
       [&](int32_t id, int32_t row) { plant(d.generations, row, [id](GenerationRecord& r) { r.nameId = id; }); }, true},
      {"absent generation row",
       [&](int32_t id, int32_t row) { plant(d.generations, row, [id](GenerationRecord& r) { r.nameId = id; }, 0); },
       false},
      {"property key",
       [&](int32_t id, int32_t row) { plant(d.properties, row, [id](PropertyRecord& r) { r.keyId = id; }); }, true},
      {"exception class",
       [&](int32_t id, int32_t row) { plant(d.exceptions, row, [id](ExceptionRecord& r) { r.key.className = id; }); },
       true},
      {"exception thread",
       [&](int32_t id, int32_t row) { plant(d.exceptions, row, [id](ExceptionRecord& r) { r.key.thread = id; }); },
       false},
      {"alloc point class",
       [&](int32_t id, int32_t row) { plant(d.allocPoints, row, [id](AllocPointRecord& r) { r.classId = id; }); }, true},
      {"alloc point code point",
       [&](int32_t id, int32_t row) { plant(d.allocPoints, row, [id](AllocPointRecord& r) { r.codePointKey = id; }); },
       false},
      {"telemetry first pair value",
       [&](int32_t id, int32_t) {
         TelemetryRecord& point = d.telemetry.rows.append();
         // reset clears the point before the values are added.
         point.reset();
         // The id goes into the first value of the pair, and the second holds 0.
         point.values.add(id);
         point.values.add(0);
         point.stamp = 1;
       },
       true},
      {"telemetry second pair value",
       [&](int32_t id, int32_t) {
         TelemetryRecord& point = d.telemetry.rows.append();
         point.reset();
         point.values.add(0);
         point.values.add(id);
         point.stamp = 1;
       },
       true},
      {"telemetry fixed value",
       [&](int32_t id, int32_t) {
         TelemetryRecord& point = d.telemetry.rows.append();
         point.reset();
         // The id is written straight into the data array at index 11, without add, and the case
         // expects it not to keep the text.
         point.values.data[11] = id;
         point.stamp = 1;
       },
       false},
  };
  std::vector<int32_t> ids;
  for (size_t i = 0; i < cases.size(); i++) {
    // Each case gets its own text, so a kept or dropped id is tied to a single field.
    ids.push_back(getStringId((std::string("text of ") + cases[i].what).c_str()));
    // Row 500 + i gives each case its own row, so cases on the same table do not overwrite each
    // other.
    cases[i].plant(ids.back(), 500 + int32_t(i));
  }
  // Filling to 10000 makes the next collect run.
  fillPoolTo(10000, "filler.");
  database->stringPool.collect(*database);
  for (size_t i = 0; i < cases.size(); i++) {
    // Failures are labelled with the case's name.
    SCOPED_TRACE(cases[i].what);
    if (cases[i].kept) {
      EXPECT_TRUE(holds(ids[i], std::string("text of ") + cases[i].what));
    } else {
      EXPECT_TRUE(isDropped(ids[i]));
    }
  }
}

TEST(StringPoolWithoutDatabase, NewTextIsFatal) {
  // This runs outside the fixture, so no database is installed.
  ASSERT_EQ(db, nullptr);
  // Null returns 0 even without a database, because no row is needed.
  EXPECT_EQ(getStringId(nullptr), 0);
  const std::string error = fatalErrorOf([] { getStringId("text"); });
  // A new text needs a row, so without a database the lookup fails fatally with an error that ends
  // in the null-database text.
  EXPECT_NE(error.find(": db is NULL"), std::string::npos) << error;
}
