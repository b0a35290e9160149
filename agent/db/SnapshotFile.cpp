/*
 * Writes the head of a snapshot file and the database tables, and keeps the "snapshot" rows.
 * writeSnapshotHeader emits the fixed head and one agent record of named values and event-table
 * descriptions. writeDatabaseTables first brings recorded state into the database: thread names,
 * the optional preparation hook, collected object ages, recording times as properties and instance
 * counts. It then writes each table the mask selects, sharing the progress range among them. The
 * preparation hook is one process-wide atomic, and the snapshot-row functions take ourLock
 * themselves.
 */
#include "agent/db/SnapshotFile.h"

#include <atomic>
#include <ctime>

#include "agent/db/DB.h"
#include "agent/platform/Clocks.h"
#include "agent/platform/SystemInfo.h"
#include "agent/recording/InstanceCounts.h"
#include "agent/recording/ObjectEnumerator.h"
#include "agent/recording/ThreadInfo.h"
#include "agent/recording/ThreadRegistry.h"
#include "agent/state/AgentFlags.h"
#include "agent/state/JvmtiEnvironments.h"
#include "agent/state/Options.h"
#include "agent/state/RecordingTimes.h"
#include "agent/support/FatalError.h"
#include "agent/support/JvmtiMemory.h"
#include "agent/support/JvmtiUtils.h"
#include "agent/support/NamedLocks.h"
#include "agent/support/Stopwatch.h"

namespace {

constexpr const char* snapshotMagic = "BRANTEL_FILE_60000";
constexpr const char* agentVersion = "Brantel TallyScope 2021.6-b257";

void writeNamedValue(AbstractWriter& writer, const char* key, const YString& value) {
  writer.writeByteVector(YString(key));
  writer.writeByteVector(value);
}

YString decimal(int64_t value) {
  YString text;
  text.appendLong(value);
  return text;
}

// A 64-bit value as the two properties "<key>.low" and "<key>.high".
void setSplitProperty(DB& database, const char* key, int64_t value) {
  // Bits are kept as they are: 0x0000000500000007 gives low 7 and high 5, and a negative value
  // keeps its sign in the high word.
  const uint64_t bits = uint64_t(value);
  database.setProperty((YString(key) + ".low").data, int32_t(uint32_t(bits)));
  database.setProperty((YString(key) + ".high").data, int32_t(uint32_t(bits >> 32)));
}

std::atomic<TableWritePreparation> tableWritePreparation{nullptr};

// Tests bit `table` of the mask: mask 0x5 selects tables 0 and 2 only.
bool selects(int32_t tableMask, int32_t table) { return (tableMask >> table & 1) != 0; }

// Makes every live thread re-read its Java name, for a reader that wants names changed since the
// thread first showed up.
void refreshAllThreadNames(JNIEnv* env) {
  JvmtiMemory<jthread, DeleteLocalRefs> threads(mainJvmti, DeleteLocalRefs{env});
  // If the thread list cannot be had, names are left as they are, with no error.
  if (mainJvmti->GetAllThreads(threads.countOut(), threads.out()) != JVMTI_ERROR_NONE) return;
  for (const jthread thread : threads) {
    ThreadInfo* record = getThreadRecord(env, thread);
    if (record != nullptr) record->refreshName(env, thread, true);
  }
}

void storeRecordingProperties(DB& database, int32_t tableMask) {
  const int64_t uptimeNs = stopwatchElapsedNs(agentUptimeStopwatch());
  // Stored only when the monitor table is selected and a clear time exists; the end is now while
  // monitor profiling is on, else the recorded end.
  if (selects(tableMask, tableMonitor) && lastMonitorClearNs != 0) {
    const bool running = (profilingFlags.load() & PROFILING_MONITORS) != 0;
    const int64_t end = running ? getMonotonicTimeNs() : monitorProfilingEndNs;
    setSplitProperty(database, "bzp.monitor.profiling.duration.ns", end - lastMonitorClearNs);
  }
  if (selects(tableMask, tableCpuProfiling) && lastCpuClearNs != 0) {
    setSplitProperty(database, "bzp.cpu.profiling.start.ns", lastCpuClearNs);
    // Without a recorded end, the current uptime stands in as the end of CPU profiling.
    setSplitProperty(database, "bzp.cpu.profiling.end.ns", cpuProfilingEndNs != 0 ? cpuProfilingEndNs : uptimeNs);
  }
  // Allocation times do not depend on the mask: they are stored whenever a clear time exists.
  if (lastAllocationClearNs != 0) {
    setSplitProperty(database, "bzp.allocation.recording.start.ns", lastAllocationClearNs);
    setSplitProperty(database, "bzp.allocation.recording.end.ns",
                     allocationRecordingEndNs != 0 ? allocationRecordingEndNs : uptimeNs);
  }
  forEachLiveThread([&database](ThreadInfo* thread) {
    // Only threads marked as seen get their database name updated.
    if (thread->seen.load()) thread->updateThreadRecordName(&database);
  });
  setSplitProperty(database, "bzp.last.cpu.profiling.mode", int64_t(lastCpuProfilingMode));
  setSplitProperty(database, "bzp.last.allocation.recording.mode", int64_t(lastAllocationRecordingMode));
  setSplitProperty(database, "bzp.uptime.ns", uptimeNs);
  const int32_t limit = globalOptions().probeTableLengthLimit;
  YString fullTables;
  // The names that getTopEventTableNames gathers for the limit are stored as one string id, beside
  // the limit itself.
  database.getTopEventTableNames(fullTables, limit);
  database.setProperty("bzp.full.top.table.names", getStringId(fullTables.data));
  database.setProperty("bzp.event.table.limit", limit);
}

}  // namespace

int64_t snapshotFlagsWord(int64_t callerFlags) {
  // The caller's bits are OR'ed in, so they are kept; only the attach-mode bit picks the added
  // value.
  return callerFlags | ((agentFlags.load() & AGENT_ATTACH_MODE) != 0 ? 0x4200 : 0x8200);
}

void writeSnapshotHeader(DB* database, SnapshotWriter& writer, int64_t flags, int32_t kind) {
  if (database == nullptr) assertionFailed("assertion failed: value is NULL", "Snapshoting", 104);
  // The magic text is written without its terminator; the zero byte after it is written on its
  // own.
  for (const char* c = snapshotMagic; *c != '\0'; c++) writer.writeByte(*c);
  writer.writeByte(0);
  writer.writeInt(kind);
  // Seconds times 1000, so the value is always a whole second in milliseconds.
  const int64_t creationTimeMs = int64_t(std::time(nullptr)) * 1000;
  writer.writeLong(creationTimeMs);

  writer.beginSegment(agentRecordTag);
  writer.writeByte(1);
  // 11 equals the name/value pairs that follow, oid_count included, so adding or removing a pair
  // changes this count.
  writer.writeInt(11);
  writeNamedValue(writer, "header", YString("Brantel TallyScope snapshot of a profiled JVM\n"));
  writeNamedValue(writer, "snapshot_version", YString("90"));
  writeNamedValue(writer, "created_by_version", YString(agentVersion));
  writeNamedValue(writer, "agent_version", YString(agentVersion));
  writeNamedValue(writer, "platform", YString(getPlatformDirName()));
  writeNamedValue(writer, "session_id", decimal(database->sessionId));
  writeNamedValue(writer, "session_name", database->sessionName);
  writeNamedValue(writer, "snapshot_flags", decimal(flags));
  writeNamedValue(writer, "creation_time_ms", decimal(creationTimeMs));
  writeNamedValue(writer, "sizeof_pointer", YString("8"));
  writer.writeString("oid_count");
  // The offset of the ten-character placeholder; writeObjectCount later overwrites it with a
  // number padded to the same width.
  writer.oidCountPosition = writer.getPosition();
  writer.writeByteVector(YString("         0"));
  // Each existing event table adds a byte 3, its id and its description; empty slots write
  // nothing.
  for (int32_t id = firstEventTableId; id < eventTableIdLimit; id++) {
    const EventTable* table = database->eventTables[id].get();
    if (table == nullptr) continue;
    writer.writeByte(3);
    writer.writeInt(id);
    writer.writeByteVector(table->description);
  }
  writer.endSegment();
  if (globalOptions().hasOption("_dump_stack")) logStackDump("_dump_stack: write header");
}

void setTableWritePreparation(TableWritePreparation prepare) { tableWritePreparation.store(prepare); }

void writeDatabaseTables(const YCriticalSectionLock& held, JNIEnv* env, DB* database, AbstractWriter& writer,
                         int32_t tableMask, int32_t percentFrom, int32_t percentTo, Progress* progress,
                         const YVector<int32_t>* since, bool withKindBytes, InstanceCounts* instanceCounts) {
  if (database == nullptr || progress == nullptr) {
    assertionFailed("assertion failed: value is NULL", "Snapshoting", 160);
  }
  if (globalOptions().hasOption("_force_thread_name_update") && selects(tableMask, tableThread)) {
    refreshAllThreadNames(env);
  }
  // The hook is loaded once and runs under the caller's lock, before any properties are stored.
  if (TableWritePreparation prepare = tableWritePreparation.load()) prepare(held, *database);
  if (objectEnumerator != nullptr) {
    // Collected object ages are flushed under the enumerator's own lock, nested inside the held
    // database lock.
    YCriticalSectionLock enumerating(&objectEnumerator->lock, "ObjectEnumerator:61");
    objectEnumerator->flushCollectedObjectAgesToDB();
  }
  storeRecordingProperties(*database, tableMask);
  if (instanceCounts != nullptr) instanceCounts->updateInstanceCounts(held);

  int32_t selected = 0;
  for (int32_t table = 0; table < tableCount; table++) selected += selects(tableMask, table);
  // With no tables selected, nothing is written, though the properties are already stored;
  // returning also avoids dividing by zero.
  if (selected == 0) return;
  // Integer division: the range 10 to 90 over 3 tables gives a step of 26, so the tables report
  // 10–36, 36–62 and 62–88, and the last 2 percent are never reported.
  const int32_t step = (percentTo - percentFrom) / selected;
  int32_t from = percentFrom;
  for (int32_t table = 0; table < tableCount; table++) {
    if (!selects(tableMask, table)) continue;
    if (withKindBytes) writer.writeByte(2);
    writer.writeInt(table);
    // A missing or short `since` vector means 0 for that table.
    const int32_t tableSince = since != nullptr && table < since->size ? since->data[table] : 0;
    database->tables[table]->writeRows(writer, tableSince, from, from + step, progress);
    from += step;
  }
}

void addSnapshotRecord(const YString& path, int64_t kind) {
  YCriticalSectionLock held(&ourLock(), "TelemetryHelper:9");
  DB& database = requireDatabase();
  const int32_t id = database.snapshots.ids.allocate();
  // A negative id means allocation failed, which is fatal.
  if (id < 0) assertionFailed("assertion failed", "TelemetryHelper", 12);
  SnapshotRecord& row = *database.snapshots.getRow(id, true);
  row.kind = kind;
  row.pathId = getStringId(path.data);
  row.stamp = database.currentStamp;
}

// The lock keeps the table and the string pool from growing under the search.
bool findSnapshotRecord(const YString& path) {
  YCriticalSectionLock held(&ourLock(), "TelemetryHelper:31");
  DB& database = requireDatabase();
  bool found = false;
  database.snapshots.forEachRow([&](int64_t, const SnapshotRecord& row) {
    // Rows that are not live are skipped; after a match, forEachRow still visits the remaining
    // rows, but they do nothing.
    if (found || row.stamp < 1) return;
    const StringRecord* text = database.strings.findRow(row.pathId);
    // The path's string row must itself be live and have a body, or the row does not count.
    found = text != nullptr && text->stamp > 0 && text->body != nullptr && path.equals(text->body);
  });
  return found;
}
