/*
 * Tests row storage. IdAllocator hands ids back last-released-first, and YIntChunkMap stores rows
 * in 256-row chunks behind a growable pointer array. YRollingArray, used through TelemetryTable,
 * keeps only a window of the newest rows. DBTable ties these together with row stamps, writes
 * changed rows as a big- or little-endian stream, reports progress percents over a loopback
 * socket, formats a statistics line and clears. The helpers be32 and be64 build the expected
 * stream bytes by hand, and streamOf and rowsOf record a table's stream and parse it back into
 * Rows for comparison.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/db/DBTable.h"
#include "agent/db/IdAllocator.h"
#include "agent/db/Progress.h"
#include "agent/db/YIntChunkMap.h"
#include "agent/db/YRollingArray.h"
#include "agent/state/Options.h"
#include "tests/support/FatalErrorOutput.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/RowStreamReader.h"

using rowstream::Row;

namespace {

using CallCountTable = DBTable<CallCountRecord>;

std::string be32(int32_t value) {
  const uint32_t bits = uint32_t(value);
  // Most significant byte first: be32(-7) is the bits 0xFFFFFFF9, giving bytes FF FF FF F9.
  return {char(bits >> 24), char(bits >> 16), char(bits >> 8), char(bits)};
}

// The shift is done on the unsigned value so the high half is not sign-extended.
// 0x0102030405060708 becomes be32(0x01020304) + be32(0x05060708).
std::string be64(int64_t value) { return be32(int32_t(uint64_t(value) >> 32)) + be32(int32_t(value)); }

// The whole stream of `table` since `since`, big-endian, with a reporter that tells nobody.
template <class Table>
std::string streamOf(Table& table, int32_t since) {
  RecordingWriter writer(byteOrderBigEndian);
  Progress progress;
  // A progress range of 0 to 0 sends no progress messages, as TheRangeOfATableRequestNeverReports
  // shows.
  table.writeRows(writer, since, 0, 0, &progress);
  return writer.bytes();
}

template <class Table>
std::vector<Row> rowsOf(Table& table, int32_t since, int32_t tableIndex) {
  // tableIndex selects the row layout the parser expects.
  return rowstream::parseTableStream(streamOf(table, since), rowstream::Endian::big, tableIndex);
}

Row deletedRow(int32_t index, int32_t stamp) {
  // A Row with no values, which is how a deleted row reads back from the stream.
  Row row;
  row.index = index;
  row.stamp = stamp;
  return row;
}

Row liveRow(int32_t index, int32_t stamp, std::vector<int64_t> values) {
  Row row = deletedRow(index, stamp);
  row.values = std::move(values);
  return row;
}

void putCallCount(CallCountTable& table, int32_t index, int32_t stamp, int64_t count) {
  CallCountRecord& row = *table.getRow(index, true);
  row.count = count;
  row.base = 0;
  // The stamp is set last, so the row only counts as present once its fields are filled.
  row.stamp = stamp;
}

// Turns a debug category on in the global option store for a test's length.
class DebugCategory {
 public:
  explicit DebugCategory(const char* category) { globalOptions().debugCategories.add(YString(category)); }
  ~DebugCategory() { globalOptions().debugCategories.pop(); }
  // A copy's destructor would pop a second time, so copying is deleted.
  DebugCategory(const DebugCategory&) = delete;
  DebugCategory& operator=(const DebugCategory&) = delete;
};

// The percents of the 16-byte progress messages that arrived, after checking their fixed words.
std::vector<int32_t> progressPercents(const std::string& received) {
  const std::string head = be32(0) + be32(123456789) + be32(100600);
  // Only whole 16-byte messages are expected, and a partial tail fails here.
  EXPECT_EQ(received.size() % 16, 0u);
  std::vector<int32_t> percents;
  // The loop stops before a partial message at the end.
  for (size_t at = 0; at + 16 <= received.size(); at += 16) {
    EXPECT_EQ(received.substr(at, 12), head) << "message at " << at;
    // The percent is the fourth word, at offset 12 of each message.
    rowstream::Cursor in(received, rowstream::Endian::big, at + 12);
    percents.push_back(in.readInt("percent"));
  }
  return percents;
}

std::vector<int32_t> range(int32_t from, int32_t to) {
  std::vector<int32_t> values;
  // Half open: range(10, 20) holds 10 through 19.
  for (int32_t v = from; v < to; v++) values.push_back(v);
  return values;
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

constexpr std::chrono::milliseconds quiet{200};

}  // namespace

// --- row ids

TEST(IdAllocator, ReleasedIdsComeBackLastFirstBeforeFreshOnes) {
  IdAllocator ids(1);
  for (int32_t expected = 1; expected <= 10; expected++) EXPECT_EQ(ids.allocate(), expected);
  // Released ids are kept on a stack: 9 was released last, so it comes back first, then 7, and
  // only then the fresh 11.
  ids.release(7);
  ids.release(9);
  EXPECT_EQ(ids.peek(), 9);
  EXPECT_EQ(ids.allocate(), 9);
  EXPECT_EQ(ids.peek(), 7);
  EXPECT_EQ(ids.allocate(), 7);
  EXPECT_EQ(ids.peek(), 11);
  EXPECT_EQ(ids.allocate(), 11);
}

TEST(IdAllocator, MoreReleasesThanTheInlineStackHoldsAreAllKept) {
  IdAllocator ids(0);
  // Thirty releases return in reverse order. After that, the first fresh id is 0, since nothing
  // was ever allocated.
  for (int32_t id = 100; id < 130; id++) ids.release(id);
  for (int32_t id = 129; id >= 100; id--) EXPECT_EQ(ids.allocate(), id);
  EXPECT_EQ(ids.allocate(), 0);
}

TEST(IdAllocator, ResetStartsAgainAtTheFirstIdAndForgetsReleases) {
  IdAllocator ids(32);
  for (int32_t i = 0; i < 10; i++) ids.allocate();
  ids.release(35);
  // reset forgets the released 35 and the ten ids handed out, so allocation starts again at 32.
  ids.reset();
  EXPECT_EQ(ids.peek(), 32);
  EXPECT_EQ(ids.allocate(), 32);
  EXPECT_EQ(ids.allocate(), 33);
}

// --- chunk map

TEST(YIntChunkMap, InitialCapacityIsRoundedUpToWholeChunksPlusOne) {
  const struct {
    int32_t initial;
    int32_t chunks;
  } cases[] = {{1, 1}, {255, 1}, {256, 2}, {1024, 5}, {10000, 40}};
  for (const auto& c : cases) {
    YIntChunkMap<CallCountRecord> map(c.initial);
    EXPECT_EQ(map.chunkCount, c.chunks) << c.initial;
    EXPECT_EQ(map.capacity(), int64_t(c.chunks) * 256) << c.initial;
    // Making the map allocates the pointer array only, and no chunk exists before the first write.
    EXPECT_EQ(map.madeChunks(), 0) << c.initial;
  }
}

TEST(YIntChunkMap, InitialCapacityBelowOneIsFatal) {
  for (int32_t initial : {0, -1, INT32_MIN}) {
    EXPECT_EQ(fatalErrorOf([&] { YIntChunkMap<CallCountRecord> map(initial); }),
              "error at YIntChunkMap:18: assertion failed")
        << initial;
  }
}

TEST(YIntChunkMap, AWriteBeyondTheEndGrowsThePointerArrayToExactlyTheChunkNeeded) {
  YIntChunkMap<CallCountRecord> map(1024);
  CallCountRecord& early = map.create(3);
  early.count = 42;
  // Row 5000 is in chunk 5000 / 256 = 19, so the array grows to 20 pointers, just enough for that
  // chunk, not doubled. Two chunks are now made: 0 and 19.
  map.create(5000);
  EXPECT_EQ(map.chunkCount, 20);
  EXPECT_EQ(map.capacity(), 5120);
  EXPECT_EQ(map.madeChunks(), 2);
  // Growing moves only the pointers: rows keep their address and contents.
  EXPECT_EQ(map.existing(3), &early);
  EXPECT_EQ(early.count, 42);

  // Row 5120 is in chunk 20, which needs exactly one more pointer.
  map.create(5120);  // the first row of chunk 20
  EXPECT_EQ(map.chunkCount, 21);
  // Row 100 is in chunk 0, which already exists, so nothing grows.
  map.create(100);
  EXPECT_EQ(map.chunkCount, 21);
}

// A reader without the lock may still hold the pointer array that a growth replaced: it stays readable,
// with the chunks made before the growth, until the map dies.
TEST(YIntChunkMap, APointerArrayReplacedByGrowthStaysReadable) {
  YIntChunkMap<CallCountRecord> map(256);
  map.create(3).count = 7;
  std::atomic<CallCountRecord*>* const first = map.chunks.load();
  // Rows 512, 768, … up to 25344 each create chunk index / 256, which is chunks 2 through 99,
  // giving 100 chunks. The pointer array is replaced along the way.
  for (int32_t index = 512; index < 100 * 256; index += 256) map.create(index);
  EXPECT_EQ(map.chunkCount, 100);
  EXPECT_NE(map.chunks.load(), first);
  // The old array still points to the same chunk 0 as the current one.
  EXPECT_EQ(first[0].load(), map.existing(0));
  EXPECT_EQ(first[0].load()[3].count, 7);
}

TEST(YIntChunkMap, AChunkIsMadeWholeWithEmptyRowsOnItsFirstWrite) {
  YIntChunkMap<FrameRecord> map(1024);
  EXPECT_EQ(map.existing(600), nullptr);
  // Row 600 is in chunk 2, rows 512 to 767, and the whole chunk is made at once.
  map.create(600).stamp = 4;
  ASSERT_NE(map.existing(512), nullptr);
  ASSERT_NE(map.existing(767), nullptr);
  EXPECT_EQ(map.existing(768), nullptr);
  // Rows 511 and 768 are in chunks 1 and 3, which were never written.
  EXPECT_EQ(map.existing(511), nullptr);
  const FrameRecord& neighbour = *map.existing(601);
  // The empty frame: no parent, no children, no sibling.
  EXPECT_EQ(neighbour.stamp, 0);
  EXPECT_EQ(neighbour.parent, -1);
  EXPECT_EQ(neighbour.codePointKey, 0);
  EXPECT_EQ(neighbour.firstChild, -1);
  EXPECT_EQ(neighbour.nextSibling, -1);
  // Row 100000 is beyond the capacity of 5 chunks, 1280 rows, so it reads as absent.
  EXPECT_EQ(map.existing(100000), nullptr);
  // With chunk 0 made, this shows that -1 is rejected by its sign and not merely because chunk 0
  // is missing.
  map.create(0).stamp = 1;
  EXPECT_EQ(map.existing(-1), nullptr);  // never the chunk before the array
  EXPECT_EQ(map.existing(INT32_MIN), nullptr);
}

// --- rolling array

TEST(YRollingArray, TheNewestIndicesStayInTheirSlots) {
  TelemetryTable table("tele", 0, 3);
  // A window of 3: indices 0 to 4 are appended, and only 2, 3 and 4 remain.
  for (int32_t i = 0; i < 5; i++) table.rows.append().stamp = 10 + i;
  EXPECT_EQ(table.rows.oldest, 2);
  EXPECT_EQ(table.rows.next, 5);
  EXPECT_EQ(table.rows.find(2), &table.rows.slots[2]);
  // The slot is index % 3, so index 3 goes to slot 0 and index 4 to slot 1.
  EXPECT_EQ(table.rows.find(3), &table.rows.slots[0]);
  EXPECT_EQ(table.rows.find(4), &table.rows.slots[1]);
  EXPECT_EQ(table.rows.slots[0].stamp, 13);
  EXPECT_EQ(table.getGeneration(1), 0);
  EXPECT_EQ(table.getGeneration(2), 12);
  EXPECT_EQ(table.getGeneration(4), 14);
  // Index 1 has left the window and index 5 does not exist yet, so both read as 0.
  EXPECT_EQ(table.getGeneration(5), 0);
  EXPECT_EQ(table.getGeneration(-1), 0);
}

TEST(YRollingArray, AClearEmptiesTheWindowAndIndicesGoOn) {
  TelemetryTable table("tele", 0, 3);
  for (int32_t i = 0; i < 5; i++) table.rows.append().stamp = 1;
  table.ids.allocate();
  // clear resets the ids to the table's first id, 0 here, and empties the window.
  table.clear();
  EXPECT_EQ(table.ids.peek(), 0);
  EXPECT_EQ(table.getGeneration(4), 0);
  EXPECT_EQ(streamOf(table, 0), be32(0));
  table.rows.append().stamp = 7;
  // Indices carry on after a clear: the append takes index 5, and next becomes 6.
  EXPECT_EQ(table.rows.next, 6);
  EXPECT_EQ(table.getGeneration(5), 7);
  EXPECT_EQ(table.getGeneration(4), 0);
}

TEST(YRollingArray, StampsAreSetOnlyInsideTheWindow) {
  TelemetryTable table("tele", 0, 3);
  for (int32_t i = 0; i < 5; i++) table.rows.append().stamp = 1;
  EXPECT_EQ(*table.setGeneration(3, -9), -9);
  EXPECT_EQ(table.getGeneration(3), -9);
  // Index 1 is older than the window, 5 is not yet appended and -1 is negative, and all three are
  // fatal.
  for (int32_t outside : {-1, 1, 5}) {
    EXPECT_EQ(fatalErrorOf([&] { table.setGeneration(outside, 2); }), "error at DB:107: assertion failed")
        << outside;
  }
}

// --- table rows and stamps

TEST(DBTable, RowsAreMadeOnRequestAndFoundOnlyOnceStamped) {
  CallCountTable table("call_count", 1, 1024);
  EXPECT_EQ(table.getRow(5, false), nullptr);
  CallCountRecord* made = table.getRow(5, true);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->stamp, 0);
  // getRow without creation only finds rows with a nonzero stamp.
  EXPECT_EQ(table.getRow(5, false), nullptr);  // its chunk exists, its stamp is still empty
  EXPECT_EQ(table.getGeneration(5), 0);
  made->stamp = -3;
  // A negative, deleted stamp still counts as present.
  EXPECT_EQ(table.getRow(5, false), made);
  EXPECT_EQ(table.getRow(5, true), made);
  EXPECT_EQ(table.getGeneration(5), -3);
}

TEST(DBTable, SetGenerationMakesTheRowAndReturnsItsStamp) {
  CallCountTable table("call_count", 1, 1024);
  int32_t* stamp = table.setGeneration(5000, 8);
  EXPECT_EQ(*stamp, 8);
  EXPECT_EQ(stamp, &table.getRow(5000, false)->stamp);
  EXPECT_EQ(table.getGeneration(5000), 8);
  // Row 5000 grows the pointer array to 20 chunks, as in the chunk map test.
  EXPECT_EQ(table.rows.chunkCount, 20);
}

TEST(DBTable, GenerationsOutsideTheTableAreZeroAndMakeNothing) {
  CallCountTable table("call_count", 1, 1024);
  // 1280 is the first index past the 5 chunks of 256 rows, and reads never grow the array.
  for (int32_t index : {-1, INT32_MIN, 1280, 5000, INT32_MAX}) EXPECT_EQ(table.getGeneration(index), 0) << index;
  EXPECT_EQ(table.rows.chunkCount, 5);
  EXPECT_EQ(table.rows.madeChunks(), 0);
}

TEST(DBTable, ANegativeRowIndexIsFatal) {
  CallCountTable table("call_count", 1, 1024);
  const std::string failure = "error at DB:107: assertion failed";
  EXPECT_EQ(fatalErrorOf([&] { table.getRow(-1, false); }), failure);
  EXPECT_EQ(fatalErrorOf([&] { table.getRow(-1, true); }), failure);
  EXPECT_EQ(fatalErrorOf([&] { table.setGeneration(-1, 5); }), failure);
  EXPECT_EQ(fatalErrorOf([&] { table.setGeneration(INT32_MIN, 5); }), failure);
  // Each call fails before anything is allocated.
  EXPECT_EQ(table.rows.madeChunks(), 0);
}

// --- writing changed rows

TEST(DBTableWriteRows, OnlyRowsChangedSinceTheGivenStampAreWrittenDeletedOnesWithoutFields) {
  CallCountTable table("call_count", 1, 1024);
  putCallCount(table, 1, -7, 111);
  putCallCount(table, 2, 3, 222);
  putCallCount(table, 4, 6, 0x0102030405060708);
  // Rows are written when the absolute value of their stamp is above `since`. With since 5, only
  // row 1 (stamp -7) and row 4 (stamp 6) pass.
  putCallCount(table, 6, 5, 555);   // |stamp| not above since
  putCallCount(table, 8, -5, 888);  // neither
  // The stream is a count of 2, then for each row its index and stamp. Only the live row is
  // followed by its 8-byte count, and the deleted row has no fields.
  EXPECT_EQ(streamOf(table, 5), be32(2) + be32(1) + be32(-7) + be32(4) + be32(6) + be64(0x0102030405060708));
  // With since 0 all five stamped rows come back, the negative ones as deleted.
  EXPECT_EQ(rowsOf(table, 0, 17), (std::vector<Row>{deletedRow(1, -7), liveRow(2, 3, {222}),
                                                    liveRow(4, 6, {0x0102030405060708}), liveRow(6, 5, {555}),
                                                    deletedRow(8, -5)}));
}

TEST(DBTableWriteRows, RowsComeInAscendingIndexOrderAcrossChunks) {
  // An initial size of 16 gives one chunk, so rows 255, 300 and 700 force growth. The output is
  // still sorted by index.
  CallCountTable table("call_count", 1, 16);
  putCallCount(table, 700, 2, 7);
  putCallCount(table, 3, 2, 3);
  putCallCount(table, 300, 2, 30);
  putCallCount(table, 255, 2, 25);
  EXPECT_EQ(rowsOf(table, 0, 17), (std::vector<Row>{liveRow(3, 2, {3}), liveRow(255, 2, {25}),
                                                    liveRow(300, 2, {30}), liveRow(700, 2, {7})}));
}

TEST(DBTableWriteRows, EmptyTablesAndUnstampedRowsWriteOnlyACountOfZero) {
  CallCountTable empty("call_count", 1, 1024);
  EXPECT_EQ(streamOf(empty, 0), be32(0));

  CallCountTable unstamped("call_count", 1, 1024);
  unstamped.getRow(5, true)->count = 9;
  unstamped.getRow(700, true);
  EXPECT_EQ(streamOf(unstamped, 0), be32(0));
  // A stamp of 0 is not written even for since -1, although 0 is above -1, so unstamped rows are
  // skipped whatever since is.
  EXPECT_EQ(streamOf(unstamped, -1), be32(0));
}

TEST(DBTableWriteRows, TelemetryRowsCarryTheirAbsoluteIndex) {
  TelemetryTable table("tele", 0, 3);
  for (int32_t i = 0; i < 5; i++) {
    TelemetryRecord& row = table.rows.append();
    row.reset();
    row.values.data[0] = 100 + i;
    row.stamp = 1 + i;
  }
  // Stamps 1 to 5 on indices 0 to 4. The window keeps 2, 3 and 4, and since 3 leaves indices 3 and
  // 4 with stamps 4 and 5.
  const std::vector<Row> rows = rowsOf(table, 3, rowstream::telemetryTable);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].index, 3);
  EXPECT_EQ(rows[0].stamp, 4);
  // data[0] appears as the third parsed value.
  EXPECT_EQ(rows[0].values[2], 103);
  EXPECT_EQ(rows[1].index, 4);
  EXPECT_EQ(rows[1].values[2], 104);
}

TEST(DBTableWriteRows, AMissingProgressReporterIsFatal) {
  CallCountTable table("call_count", 1, 1024);
  RecordingWriter writer(byteOrderBigEndian);
  EXPECT_EQ(fatalErrorOf([&] { table.writeRows(writer, 0, 10, 20, nullptr); }),
            "error at DB:143: assertion failed: value is NULL");
  // The check fails before any byte is written.
  EXPECT_EQ(writer.bytes(), "");
}

// --- progress

class TableProgress : public ::testing::Test {
 protected:
  // Writes `rows` rows of a fresh table over the range, reporting to the client of `progress`.
  void writeTable(int32_t rows, int32_t from, int32_t to) {
    CallCountTable table("call_count", 1, 1024);
    for (int32_t i = 0; i < rows; i++) putCallCount(table, i, 1, i);
    RecordingWriter writer(byteOrderLittleEndian, 4096);
    table.writeRows(writer, 0, from, to, &progress);
  }

  loopback::Connection connection{0, 0};
  Progress progress{connection.sender(), 0};
};

TEST_F(TableProgress, EveryWholePercentOfTheRangeIsReportedOnce) {
  // Each percent is 10 + 10 * k / 1000 for rows k = 0 to 999, truncated, so the last is 19 and 20
  // is never reached.
  writeTable(1000, 10, 20);
  EXPECT_EQ(progressPercents(connection.drain(quiet)), range(10, 20));
  EXPECT_EQ(progress.lastPercent, 19);
}

TEST_F(TableProgress, PercentsFollowTheRowsWrittenSoFarTruncated) {
  writeTable(3, 10, 90);  // 10 + 80 * k / 3 for k = 0, 1, 2
  // For k = 1, 10 + 80 / 3 = 36.67, which truncates to 36. For k = 2, 10 + 160 / 3 = 63.33, which
  // truncates to 63.
  EXPECT_EQ(progressPercents(connection.drain(quiet)), (std::vector<int32_t>{10, 36, 63}));
}

TEST_F(TableProgress, OnlyPercentsAboveTheLastReportedAreSent) {
  progress.lastPercent = 15;
  writeTable(1000, 10, 20);
  // The first write sends 16 to 19. The second sends nothing, since none of its percents is above
  // 19.
  writeTable(1000, 10, 20);
  EXPECT_EQ(progressPercents(connection.drain(quiet)), range(16, 20));
}

TEST_F(TableProgress, AnEmptyRangeReportsItsValueOnceAndNothingAfter) {
  writeTable(5, 30, 30);
  writeTable(5, 30, 30);
  // The second write of the same empty range adds nothing.
  EXPECT_EQ(progressPercents(connection.drain(quiet)), std::vector<int32_t>{30});
}

TEST_F(TableProgress, TheRangeOfATableRequestNeverReports) {
  writeTable(50, 0, 0);
  EXPECT_EQ(connection.drain(quiet), "");
  // A range of 0 to 0 sends nothing and leaves lastPercent unchanged.
  EXPECT_EQ(progress.lastPercent, 0);
}

TEST(SnapshotProgress, AReportSendsTheSixteenByteMessageOnTheClientSocket) {
  loopback::Connection connection(0, 0);
  Progress progress{connection.sender(), 0};
  reportSnapshotProgress(progress, 42);
  const unsigned char expected[] = {0x00, 0x00, 0x00, 0x00, 0x07, 0x5B, 0xCD, 0x15,
                                    0x00, 0x01, 0x88, 0xF8, 0x00, 0x00, 0x00, 0x2A};
  // The whole message is compared byte for byte.
  EXPECT_EQ(connection.drain(quiet), std::string(reinterpret_cast<const char*>(expected), sizeof expected));
  reportSnapshotProgress(progress, 1);
  reportSnapshotProgress(progress, 99);
  EXPECT_EQ(progressPercents(connection.drain(quiet)), (std::vector<int32_t>{1, 99}));
}

TEST(SnapshotProgress, APercentOutsideOneToNinetyNineIsFatalAndSendsNothing) {
  loopback::Connection connection(0, 0);
  Progress progress{connection.sender(), 0};
  // Values outside 1 to 99 are fatal, including the bounds 0 and 100.
  for (int32_t percent : {0, 100, -1, 1000}) {
    const std::string failure = fatalErrorOf([&] { reportSnapshotProgress(progress, percent); });
    EXPECT_EQ(failure.rfind("error at ", 0), 0u) << failure;
    EXPECT_TRUE(endsWith(failure, ": assertion failed")) << failure;
  }
  // No failed report sent any bytes.
  EXPECT_EQ(connection.drain(quiet), "");
}

TEST(SnapshotProgress, AReportIsLoggedOnlyWithProgressDebugging) {
  // A reporter with no client still logs when the category is on.
  Progress nobody;
  {
    LogCapture log;
    reportSnapshotProgress(nobody, 42);
    EXPECT_EQ(log.entries(), std::vector<std::string>{});
  }
  DebugCategory debug("progress");
  LogCapture log;
  reportSnapshotProgress(nobody, 42);
  reportSnapshotProgress(nobody, 7);
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"snapshot progress: 42", "snapshot progress: 7"}));
}

TEST(SnapshotProgress, AClientThatWentAwayDoesNotStopTheReports) {
  loopback::Connection connection(0, 0);
  connection.closeReceiver();
  Progress progress{connection.sender(), 0};
  CallCountTable table("call_count", 1, 1024);
  for (int32_t i = 0; i < 100; i++) putCallCount(table, i, 1, i);
  RecordingWriter writer(byteOrderLittleEndian, 4096);
  LogCapture log;
  table.writeRows(writer, 0, 10, 90, &progress);
  // The rows are written to the end even though the socket has no receiver. The last percent is 10
  // + 80 * 99 / 100 = 89.2, which truncates to 89.
  EXPECT_EQ(progress.lastPercent, 89);
  EXPECT_EQ(rowstream::parseTableStream(writer.bytes(), rowstream::Endian::little, 17).size(), 100u);
}

// --- statistics

TEST(DBTableStatistics, TheLineNamesTheTableAndItsLiveRowsRangeAndMemory) {
  CallCountTable table("call_count", 1, 1024);
  putCallCount(table, 1, 2, 0);
  putCallCount(table, 2, 2, 0);
  putCallCount(table, 3, -2, 0);
  table.getRow(4, true);
  // The count of 2 covers rows 1 and 2, since row 3 is deleted and row 4 unstamped. The memory is
  // 8 bytes for each of the 5 chunk pointers plus the one chunk of 256 rows that was made.
  const uint64_t bytes = 8 * 5 + 256 * sizeof(CallCountRecord);
  uint64_t total = 1000;
  // The range shows 0 to 1280, the capacity of 5 chunks.
  EXPECT_EQ(std::string(table.getStatistics(total).data),
            "call_count           records=       2/       0 -     1280 allocated=0 MB (=" +
                std::to_string(bytes) + " bytes)");
  // getStatistics adds the table's bytes to the running total rather than replacing it.
  EXPECT_EQ(total, 1000 + bytes);
}

TEST(DBTableStatistics, TheTelemetryLineSpansItsWindow) {
  TelemetryTable table("tele", 0, 3);
  // The window holds indices 2, 3 and 4 with stamps 1, -1 and 1, giving two live rows. The range
  // runs from the oldest index, 2, to the next index, 5.
  for (int32_t i = 0; i < 5; i++) table.rows.append().stamp = i == 3 ? -1 : 1;
  const uint64_t bytes = 3 * sizeof(TelemetryRecord) + 24;
  uint64_t total = 0;
  EXPECT_EQ(std::string(table.getStatistics(total).data),
            "tele                 records=       2/       2 -        5 allocated=0 MB (=" +
                std::to_string(bytes) + " bytes)");
  EXPECT_EQ(total, bytes);
}

TEST(DBTableStatistics, NamesArePaddedToTwentyAndLongerOnesKeptWhole) {
  const struct {
    const char* name;
    const char* start;
  } cases[] = {
      {"tele", "tele                 records="},
      {"alloc_object_count", "alloc_object_count   records="},
      {"a_name_of_twenty_chr", "a_name_of_twenty_chr records="},
      {"a_name_longer_than_twenty", "a_name_longer_than_twenty records="},
  };
  for (const auto& c : cases) {
    DBTable<AllocObjectCountRecord> table(c.name, 1, 10);
    uint64_t total = 0;
    const std::string line = table.getStatistics(total).data;
    EXPECT_EQ(line.substr(0, std::string(c.start).size()), c.start);
  }
}

TEST(DBTableStatistics, MemoryIsGivenInWholeMegabytesAndBytes) {
  CallCountTable table("call_count", 1, 1);
  const int32_t chunks = 200;
  // An initial size of 1 gives one chunk, and a row at each multiple of 256 makes 200 chunks, a
  // range of 51200 rows.
  for (int32_t c = 0; c < chunks; c++) putCallCount(table, c * 256, 1, 0);
  const uint64_t bytes = 8 * uint64_t(chunks) + uint64_t(chunks) * 256 * sizeof(CallCountRecord);
  uint64_t total = 0;
  const std::string line = table.getStatistics(total).data;
  // The megabytes are bytes / 1048576 truncated, and the exact byte count follows in brackets.
  EXPECT_TRUE(endsWith(line, " -    51200 allocated=" + std::to_string(bytes / 1048576) + " MB (=" +
                                 std::to_string(bytes) + " bytes)"))
      << line;
  // Checks the table is large enough that the megabyte figure is not 0.
  EXPECT_GE(bytes / 1048576, 1u);
}

// --- clear

TEST(DBTableClear, EveryRowGoesIdsStartAgainAndThePointerArrayKeepsItsLength) {
  CallCountTable table("call_count", 1, 1024);
  for (int32_t i = 0; i < 3; i++) table.ids.allocate();
  table.ids.release(2);
  putCallCount(table, 3, 4, 33);
  putCallCount(table, 5000, -4, 50);
  table.clear();

  // clear forgets the release of 2 and starts again at the first id, 1.
  EXPECT_EQ(table.ids.allocate(), 1);
  EXPECT_EQ(table.ids.allocate(), 2);
  EXPECT_EQ(table.getGeneration(3), 0);
  EXPECT_EQ(table.getRow(5000, false), nullptr);
  EXPECT_EQ(table.rows.chunkCount, 20);
  EXPECT_EQ(table.rows.capacity(), 5120);
  // The chunks are freed, but the pointer array keeps its 20 entries and a capacity of 5120.
  EXPECT_EQ(table.rows.madeChunks(), 0);
  EXPECT_EQ(streamOf(table, 0), be32(0));
  uint64_t total = 0;
  const std::string start = "call_count           records=       0/       0 -     5120 allocated=";
  EXPECT_EQ(std::string(table.getStatistics(total).data).substr(0, start.size()), start);

  // A row made again starts empty, not with what the cleared row held.
  CallCountRecord& again = *table.getRow(3, true);
  EXPECT_EQ(again.stamp, 0);
  // The re-created row is zeroed and does not hold the old count of 33.
  EXPECT_EQ(again.count, 0);
}

TEST(DBTableClear, EventRowsGiveUpTheirSlotsAndCanBeFilledAgain) {
  DBTable<EventRecord> table("event", 1, 16);
  for (int32_t index = 1; index < 600; index += 7) {
    EventRecord& row = *table.getRow(index, true);
    // 25 slots go past the inline storage, so the clear must also release the extra slots.
    for (int32_t slot = 0; slot < 25; slot++) row.slots.add(slot);  // beyond the inline slots
    row.stamp = 1;
  }
  table.clear();
  EXPECT_EQ(streamOf(table, 0), be32(0));
  EventRecord& row = *table.getRow(8, true);
  EXPECT_EQ(row.slots.size, 0);
  row.slots.add(5);
  row.tableId = 32;
  row.stamp = 2;
  // The refilled row holds only its new slot, with nothing left from before the clear.
  EXPECT_EQ(rowsOf(table, 0, rowstream::eventTable), std::vector<Row>{liveRow(8, 2, {32, 0, 1, 5})});
}
