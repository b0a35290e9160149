/*
 * Writes the database out through the snapshot routine, the header writer, writeDatabaseTables and
 * writeTablesToSocket, then parses the bytes with the snapshotfile, rowstream and tablereply
 * readers to check the layout, flags, stamps and stored properties. The SnapshotFile fixture adds
 * a temp directory and restores agentFlags after every test. The TableRequest fixture adds a
 * loopback session and a client whose received bytes each request drains. Several checks count
 * live rows as those with a positive stamp and compare that count with the rows written.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "agent/capture/Clears.h"
#include "agent/capture/TableRequest.h"
#include "agent/db/EventRows.h"
#include "agent/db/SnapshotFile.h"
#include "agent/heap/SnapshotRoutine.h"
#include "agent/platform/Files.h"
#include "agent/platform/SystemInfo.h"
#include "agent/recording/TableWrite.h"
#include "agent/recording/ThreadInfo.h"
#include "agent/recording/ThreadRegistry.h"
#include "agent/state/AgentFlags.h"
#include "agent/state/Options.h"
#include "agent/support/BZPRuntimeException.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/SnapshotReader.h"
#include "tests/support/TableReplyReader.h"
#include "tests/support/TempDir.h"
#include "tests/support/ScopedValue.h"
#include "tests/support/TestDatabase.h"

// The database leaving the process: snapshot files, read back with the independent reader, and table
// replies on a loopback socket.

namespace {

using namespace std::chrono_literals;

// Event table descriptions in the name-and-type text createEventTable takes; the header must carry
// them back unchanged.
constexpr const char* classLoadingDescription =
    "Class Loading\n5\nuptime_ns\n1\nthread\n0\nframe\n0\nClass\n4\nLoaded or Unloaded\n2\n";
constexpr const char* messageDescription = "Message\n4\nuptime_ns\n1\nCategory\n2\nMessage\n2\nDetail\n2\n";

std::string readFile(const std::string& path) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string decimal(int64_t value) { return std::to_string(value); }

// The value of a property row, or nothing when the key has no row.
std::optional<int32_t> propertyValue(const char* key) {
  // A negative index means the key's string has no property row.
  const int32_t row = db->findPropertyRecordIndex(getStringId(key));
  if (row < 0) return std::nullopt;
  return db->properties.getRow(row, false)->value;
}

class SnapshotFile : public DatabaseTest {
 protected:
  TempDir dir;
  // Captured at construction and put back in TearDown, because some tests assign agentFlags.
  const uint64_t savedAgentFlags = agentFlags.load();

  void TearDown() override { agentFlags = savedAgentFlags; }

  // A snapshot written by the snapshot routine; its error text must be empty.
  std::string writeFileSnapshot(int64_t flags = 0, SocketHandle client = 0) {
    const std::string path = dir.pathOf("snapshot.bzps");
    const int32_t fd = openFileForWrite(YString(path.c_str()));
    EXPECT_GE(fd, 0);
    // writeSnapshot returns its error text; any non-empty text fails the test.
    const YString error = writeSnapshot(held, nullptr, fd, client, flags, YString(path.c_str()), YString(path.c_str()), -1);
    EXPECT_EQ(std::string(error.data), "");
    return path;
  }

  snapshotfile::Snapshot snapshotOf(int64_t flags = 0) { return snapshotfile::readSnapshotFile(writeFileSnapshot(flags)); }

  // The header record alone, written straight through a writer on a file.
  std::string headerBytes(int64_t flags, int64_t* oidCountPosition = nullptr) {
    const std::string path = dir.pathOf("header.bzps");
    const int32_t fd = openFileForWrite(YString(path.c_str()));
    {
      SnapshotWriter writer(fd, true, byteOrderBigEndian);
      writeSnapshotHeader(db, writer, flags, snapshotFileKind);
      // The offset is copied out while the writer is still alive.
      if (oidCountPosition != nullptr) *oidCountPosition = writer.oidCountPosition;
    }
    // The writer is destroyed before closeFile, so it is done with the descriptor before it
    // closes.
    closeFile(fd);
    return readFile(path);
  }
};

TEST_F(SnapshotFile, TheFileBeginsWithItsFixedHeadAndTheHeaderValues) {
  // time() has whole-second resolution, so before and after bracket a creation time that is itself
  // a whole number of seconds.
  const int64_t before = int64_t(std::time(nullptr)) * 1000;
  const std::string bytes = headerBytes(snapshotFlagsWord(0));
  const int64_t after = int64_t(std::time(nullptr)) * 1000;

  // 18 characters and a NUL make the first 19 bytes.
  EXPECT_EQ(bytes.substr(0, 19), std::string("BRANTEL_FILE_60000", 18) + '\0');
  // A big-endian 4, the same kind the parser reports.
  EXPECT_EQ(hex(bytes.substr(19, 4)), "00 00 00 04");
  EXPECT_EQ(uint8_t(bytes[31]), 37);
  EXPECT_EQ(hex(bytes.substr(40, 5)), "01 00 00 00 0B");

  const snapshotfile::Snapshot snapshot = snapshotfile::parseSnapshot(bytes);
  EXPECT_EQ(snapshot.kind, 4);
  EXPECT_GE(snapshot.creationTimeMs, before);
  EXPECT_LE(snapshot.creationTimeMs, after);
  EXPECT_EQ(snapshot.creationTimeMs % 1000, 0);
  const snapshotfile::Header& header = snapshot.header;
  const std::string banner = *header.value("header");
  // The banner has exactly one newline, at its end.
  EXPECT_EQ(banner.find('\n'), banner.size() - 1) << banner;
  EXPECT_EQ(*header.value("snapshot_version"), "90");
  EXPECT_EQ(*header.value("created_by_version"), "Brantel TallyScope 2021.6-b257");
  EXPECT_EQ(*header.value("agent_version"), "Brantel TallyScope 2021.6-b257");
  EXPECT_EQ(*header.value("platform"), getPlatformDirName());
  EXPECT_EQ(*header.value("session_id"), decimal(db->sessionId));
  EXPECT_EQ(*header.value("session_name"), db->sessionName.data);
  EXPECT_EQ(*header.value("creation_time_ms"), decimal(snapshot.creationTimeMs));
  EXPECT_EQ(*header.value("sizeof_pointer"), "8");
  // The object count is ten characters, right-aligned with spaces, and 0 until it is patched.
  EXPECT_EQ(header.oidCount, "         0");
}

TEST_F(SnapshotFile, TheFlagsSayHowTheAgentCameAndKeepTheCallersBits) {
  const struct {
    uint64_t agent;
    int64_t caller;
    int64_t expected;
  } cases[] = {{0, 0, 0x8200}, {AGENT_ATTACH_MODE, 0, 0x4200}, {0, 0x1, 0x8201}, {AGENT_ATTACH_MODE, 0x801, 0x4A01}};
  for (const auto& c : cases) {
    agentFlags = c.agent;
    const snapshotfile::Snapshot snapshot = snapshotfile::parseSnapshot(headerBytes(snapshotFlagsWord(c.caller)));
    EXPECT_EQ(*snapshot.header.value("snapshot_flags"), decimal(c.expected)) << c.agent << " " << c.caller;
  }
}

// The heap writer patches the object count where the writer says, and the record keeps its length.
TEST_F(SnapshotFile, TheObjectCountIsPatchedInPlace) {
  // Starting at -1 makes a position the writer never set fail the ASSERT.
  int64_t position = -1;
  std::string bytes = headerBytes(0, &position);
  const snapshotfile::Snapshot before = snapshotfile::parseSnapshot(bytes);
  // The position is that of the 4-byte length before the count, and 0x0A means ten characters.
  ASSERT_EQ(size_t(position), before.header.oidCountLengthOffset);
  EXPECT_EQ(hex(bytes.substr(size_t(position), 4)), "00 00 00 0A");

  // Overwriting the ten characters with another ten keeps the record length valid without
  // rewriting it.
  bytes.replace(size_t(position) + 4, 10, "       123");
  const snapshotfile::Snapshot after = snapshotfile::parseSnapshot(bytes);
  EXPECT_EQ(after.header.oidCount, "       123");
  EXPECT_EQ(after.records[0].length, before.records[0].length);
}

TEST_F(SnapshotFile, EventTableDescriptionsFollowTheObjectCountInIdOrder) {
  const snapshotfile::Snapshot empty = snapshotfile::parseSnapshot(headerBytes(0));
  EXPECT_TRUE(empty.header.eventTables.empty());
  // With no event tables the header record ends 14 bytes after the length, that is 4 length bytes
  // and 10 characters, so nothing follows the count.
  EXPECT_EQ(empty.records[0].contentOffset + empty.records[0].length, empty.header.oidCountLengthOffset + 14);

  ASSERT_EQ(db->createEventTable(YString(classLoadingDescription)), 32);
  ASSERT_EQ(db->createEventTable(YString(messageDescription)), 33);
  const snapshotfile::Snapshot snapshot = snapshotfile::parseSnapshot(headerBytes(0));
  const std::vector<std::pair<int32_t, std::string>> expected = {{32, classLoadingDescription},
                                                                 {33, messageDescription}};
  EXPECT_EQ(snapshot.header.eventTables, expected);
}

TEST_F(SnapshotFile, ASnapshotHoldsTheHeaderAndOneRecordOfEveryTable) {
  const int32_t stamp = db->currentStamp;
  // An earlier snapshot file of kind 7 gives the snapshot table one row.
  addSnapshotRecord(YString("/earlier/one.bzps"), 7);
  const snapshotfile::Snapshot snapshot = snapshotOf();

  // The header record and one table record with tag 37.
  ASSERT_EQ(snapshot.records.size(), 2u);
  EXPECT_EQ(snapshot.records[1].tag, 37);
  ASSERT_EQ(snapshot.tableRecords.size(), 1u);
  const auto& tables = snapshot.tableRecords[0].tables;
  // Every table goes out, indexes 0 to 19.
  ASSERT_EQ(tables.size(), 20u);
  EXPECT_EQ(tables.begin()->first, 0);
  EXPECT_EQ(tables.rbegin()->first, 19);
  // Writing advanced currentStamp by exactly one.
  EXPECT_EQ(db->currentStamp, stamp + 1);

  // Every live string goes out with its body; the snapshot row names the earlier file.
  std::map<int32_t, std::string> strings;
  for (const rowstream::Row& row : tables.at(0)) {
    // Rows of table 0 that carry text are the strings, keyed by their index.
    if (row.text) strings[row.index] = *row.text;
  }
  int32_t live = 0;
  db->strings.forEachRow([&](int64_t, const StringRecord& row) { live += row.stamp > 0; });
  EXPECT_EQ(int32_t(strings.size()), live);
  ASSERT_EQ(tables.at(9).size(), 1u);
  const rowstream::Row& snapshotRow = tables.at(9)[0];
  // values[0] is a string id, resolved through the strings collected above.
  EXPECT_EQ(strings[int32_t(snapshotRow.values[0])], "/earlier/one.bzps");
  EXPECT_EQ(snapshotRow.values[1], 7);

  // The properties stored before the tables travel with them.
  std::map<std::string, int64_t> properties;
  // Each property row is a key string id and its value.
  for (const rowstream::Row& row : tables.at(12)) properties[strings[int32_t(row.values[0])]] = row.values[1];
  EXPECT_EQ(properties.at("bzp.event.table.limit"), globalOptions().probeTableLengthLimit);
  EXPECT_EQ(properties.count("bzp.uptime.ns.low"), 1u);
  EXPECT_EQ(properties.count("bzp.last.cpu.profiling.mode.high"), 1u);
}

TEST_F(SnapshotFile, TimesAreStoredAsLowAndHighHalvesOnlyWithTheirTableAndOnceRecorded) {
  // Both globals start at zero and are restored after the test.
  ScopedValue<int64_t> start(lastCpuClearNs, 0), end(cpuProfilingEndNs, 0);
  RecordingWriter writer(byteOrderBigEndian, 4096);
  Progress progress;

  writeDatabaseTables(held, nullptr, db, writer, 1 << tableCpuProfiling, 0, 0, &progress, nullptr, false);
  // With both times zero nothing is stored, even though the table is selected.
  EXPECT_FALSE(propertyValue("bzp.cpu.profiling.end.ns.low"));

  lastCpuClearNs = 5;
  cpuProfilingEndNs = (int64_t(1) << 32) + 2;
  // The times are set, but the mask leaves out the CPU profiling table.
  writeDatabaseTables(held, nullptr, db, writer, 1 << tableString, 0, 0, &progress, nullptr, false);
  EXPECT_FALSE(propertyValue("bzp.cpu.profiling.end.ns.low"));

  writeDatabaseTables(held, nullptr, db, writer, 1 << tableCpuProfiling, 0, 0, &progress, nullptr, false);
  // Worked example: 2^32 + 2 splits into low 2 and high 1, and the start 5 into low 5 and high 0.
  EXPECT_EQ(propertyValue("bzp.cpu.profiling.end.ns.low"), 2);
  EXPECT_EQ(propertyValue("bzp.cpu.profiling.end.ns.high"), 1);
  EXPECT_EQ(propertyValue("bzp.cpu.profiling.start.ns.low"), 5);
  EXPECT_EQ(propertyValue("bzp.cpu.profiling.start.ns.high"), 0);
}

TEST_F(SnapshotFile, TopLevelTablesAtTheRowLimitAreNamed) {
  ScopedValue<int32_t> limit(globalOptions().probeTableLengthLimit, 1);
  const int32_t classes = db->createEventTable(YString(classLoadingDescription));
  db->createEventTable(YString(messageDescription));
  // One row fills Class Loading at the limit of 1, while Message stays empty.
  ASSERT_NE(openEventRow(held, classes, 1, 1000, 0, 0), nullptr);

  RecordingWriter writer(byteOrderBigEndian, 4096);
  Progress progress;
  // Mask 1 selects only table 0, yet the properties are still stored.
  writeDatabaseTables(held, nullptr, db, writer, 1, 0, 0, &progress, nullptr, false);
  const StringRecord* names = db->strings.findRow(*propertyValue("bzp.full.top.table.names"));
  ASSERT_NE(names, nullptr);
  // Only the full table is named.
  EXPECT_STREQ(names->body, "Class Loading");
  EXPECT_EQ(propertyValue("bzp.event.table.limit"), 1);
}

TEST_F(SnapshotFile, ThreadsReachedFromJavaTakeTheirCurrentNameIntoTheirRows) {
  ThreadInfo* reached = new ThreadInfo(YString("first"), YString(), 0, 0, nullptr, false);
  ThreadInfo* unreached = new ThreadInfo(YString("first"), YString(), 0, 0, nullptr, false);
  for (ThreadInfo* thread : {reached, unreached}) {
    // Each thread's row gets the name "first" before the rename.
    thread->updateThreadRecordName(db);
    threadRegistry().liveThreads.add(reinterpret_cast<int64_t>(thread));
    thread->setThreadName(YString("renamed"));
  }
  // Only the reached thread is marked seen.
  reached->seen = true;

  RecordingWriter writer(byteOrderBigEndian, 4096);
  Progress progress;
  writeDatabaseTables(held, nullptr, db, writer, 1 << tableThread, 0, 0, &progress, nullptr, false);
  EXPECT_EQ(db->threads.getRow(reached->threadRow, false)->nameId, getStringId("renamed"));
  // The thread that was not seen keeps its old name in its row.
  EXPECT_EQ(db->threads.getRow(unreached->threadRow, false)->nameId, getStringId("first"));

  for (ThreadInfo* thread : {reached, unreached}) {
    // Each thread leaves the registry before it is deleted, so no entry points at freed memory.
    threadRegistry().liveThreads.remove(reinterpret_cast<int64_t>(thread));
    delete thread;
  }
}

TEST_F(SnapshotFile, AMaskWithoutTablesWritesNoneAndAShortSinceArrayCountsAsZero) {
  RecordingWriter writer(byteOrderLittleEndian, 4096);
  Progress progress;
  // Mask 0 writes nothing, whatever the progress range and final flag.
  writeDatabaseTables(held, nullptr, db, writer, 0, 10, 90, &progress, nullptr, true);
  EXPECT_EQ(writer.bytes(), "");

  // Table 0 since the current stamp (nothing), table 12 beyond the array's end: since 0, every row.
  YVector<int32_t> since;
  since.add(db->currentStamp);
  writeDatabaseTables(held, nullptr, db, writer, 1 << tableString | 1 << tableProperties, 0, 0, &progress, &since,
                      false);
  const std::string bytes = writer.bytes();
  // Read little-endian, the order the writer was made with.
  rowstream::Cursor in(bytes, rowstream::Endian::little);
  EXPECT_EQ(in.readInt("index"), 0);
  EXPECT_TRUE(rowstream::readTableStream(in, 0).empty());
  // Table 12's index follows table 0 directly.
  EXPECT_EQ(in.readInt("index"), 12);
  int32_t live = 0;
  db->properties.forEachRow([&](int64_t, const PropertyRecord& row) { live += row.stamp > 0; });
  // A since of 0 sends every live property row.
  EXPECT_EQ(int32_t(rowstream::readTableStream(in, 12).size()), live);
  // No -1 end follows the last table here; only table replies carry it.
  EXPECT_TRUE(in.atEnd());
}

TEST_F(SnapshotFile, ProgressRisesFromOneToNinetyNineUnlessTheFlagsSayNo) {
  [[maybe_unused]] loopback::Session session;
  for (const int64_t flags : {int64_t(0), snapshotNoProgress}) {
    loopback::Connection client(0, 0);
    // Progress messages go to the client socket passed to writeSnapshot.
    writeFileSnapshot(flags, client.sender());
    const std::vector<int32_t> percents = tablereply::parseProgressMessages(client.drain(200ms));
    if (flags != 0) {
      EXPECT_TRUE(percents.empty());
      continue;
    }
    ASSERT_GE(percents.size(), 3u);
    EXPECT_EQ(percents.front(), 1);
    EXPECT_EQ(percents.back(), 99);
    for (size_t i = 1; i < percents.size(); i++) EXPECT_GT(percents[i], percents[i - 1]);
    // The second-to-last value is at most 90, so the step to 99 comes at the end.
    EXPECT_LE(percents[percents.size() - 2], 90);
  }
}

#ifndef _WIN32
TEST_F(SnapshotFile, AFailedWriteGivesTheFirstErrorText) {
  // Every write to /dev/full fails with ENOSPC.
  const int32_t fd = openExistingFileForWrite(YString("/dev/full"));
  ASSERT_GE(fd, 0);
  const YString error = writeSnapshot(held, nullptr, fd, 0, 0, YString("/dev/full"), YString("/dev/full"), -1);
  // The returned text is errnoText's text for ENOSPC.
  EXPECT_EQ(std::string(error.data), "No space left on device");
}
#endif

TEST_F(SnapshotFile, SnapshotRecordsAreFoundByTheirPath) {
  EXPECT_FALSE(findSnapshotRecord(YString("/snapshots/a.bzps")));
  addSnapshotRecord(YString("/snapshots/a.bzps"), snapshotKindJvmHeapDump);
  EXPECT_TRUE(findSnapshotRecord(YString("/snapshots/a.bzps")));
  // Paths match exactly; a path that is only the start of a stored one is not found.
  EXPECT_FALSE(findSnapshotRecord(YString("/snapshots/a.bzp")));
  EXPECT_FALSE(findSnapshotRecord(YString("/snapshots/b.bzps")));
}

// --- table replies

class TableRequest : public DatabaseTest {
 protected:
  [[maybe_unused]] loopback::Session session;
  loopback::Connection client{0, 0};

  std::string request(int32_t mask, const YVector<int32_t>& since) {
    writeTablesToSocket(nullptr, client.sender(), mask, since);
    // The request is written, then whatever arrives within 100 ms is drained.
    return client.drain(100ms);
  }
};

TEST_F(TableRequest, AReplyHoldsEachSelectedTableThenMinusOne) {
  const int32_t stamp = db->currentStamp;
  const std::string reply = request(0x1, YVector<int32_t>());
  // Table 0's index comes first, and the reply ends with -1.
  EXPECT_EQ(hex(reply.substr(0, 4)), "00 00 00 00");
  EXPECT_EQ(hex(reply.substr(reply.size() - 4)), "FF FF FF FF");
  const tablereply::Reply parsed = tablereply::parseTableReply(reply);
  ASSERT_EQ(parsed.tables.size(), 1u);
  int32_t live = 0;
  db->strings.forEachRow([&](int64_t, const StringRecord& row) { live += row.stamp > 0; });
  EXPECT_EQ(int32_t(parsed.tables.at(0).size()), live);
  EXPECT_EQ(db->currentStamp, stamp + 1);

  // Mask 0 gives only the -1 end.
  EXPECT_EQ(hex(request(0, YVector<int32_t>())), "FF FF FF FF");
  // 0xFFFFF sets the low 20 bits, one for each table.
  const tablereply::Reply all = tablereply::parseTableReply(request(0xFFFFF, YVector<int32_t>()));
  EXPECT_EQ(all.tables.size(), 20u);
}

TEST_F(TableRequest, ARequestSinceTheStampOfTheLastReplyGetsOnlyWhatChangedAfterIt) {
  request(0xFFFFF, YVector<int32_t>());
  // The reply advanced the stamp by one, so currentStamp - 1 is the stamp that was in force for
  // it.
  const int32_t inForce = db->currentStamp - 1;
  // The new string is the only row whose stamp, inForce + 1, is after the since value.
  const int32_t id = getStringId("fresh");
  YVector<int32_t> since;
  for (int32_t table = 0; table < tableCount; table++) since.add(inForce);

  // le gives the hex of a value's four bytes, low byte first.
  const auto le = [](int32_t value) {
    return hex(std::string{char(value), char(value >> 8), char(value >> 16), char(value >> 24)});
  };
  // Worked example: index 0, the value 1, then the new row's id, its stamp inForce + 1, length 5
  // and the bytes of "fresh", then the -1 end.
  EXPECT_EQ(hex(request(0x1, since)), "00 00 00 00 01 00 00 00 " + le(id) + " " + le(inForce + 1) +
                                          " 05 00 00 00 66 72 65 73 68 FF FF FF FF");
}

TEST_F(TableRequest, AReplyCutShortByAFatalErrorSendsNothing) {
  TelemetryRecord& broken = db->telemetry.rows.append();
  broken.values.size = 0;  // a live telemetry row without its fixed values
  // A live stamp makes the writer reach the broken row.
  broken.stamp = db->currentStamp;
  LogCapture log;
  // The failed assertion leaves writeTablesToSocket as a BZPRuntimeException.
  EXPECT_THROW(writeTablesToSocket(nullptr, client.sender(), 1 << tableTele, YVector<int32_t>()), BZPRuntimeException);
  const std::vector<std::string> entries = log.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].substr(0, entries[0].find('\n')), "error at DB:861: assertion failed");
  EXPECT_EQ(entries[1], "FileBackedSocketWriter: error: the reply was cut short by an error");
  // None of the partial reply reaches the client.
  EXPECT_EQ(client.drain(100ms), "");
  // The write-in-progress flag is cleared even though the write ended in an exception.
  EXPECT_FALSE(dbWriteInProgress.load());
}

}  // namespace
