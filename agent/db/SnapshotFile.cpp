#include "agent/db/SnapshotFile.h"

#include <ctime>

#include "agent/db/DB.h"
#include "agent/platform/SystemInfo.h"
#include "agent/state/AgentFlags.h"
#include "agent/state/Options.h"
#include "agent/support/FatalError.h"
#include "agent/support/NamedLocks.h"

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

}  // namespace

int64_t snapshotFlagsWord(int64_t callerFlags) {
  return callerFlags | ((agentFlags.load() & AGENT_ATTACH_MODE) != 0 ? 0x4200 : 0x8200);
}

void writeSnapshotHeader(DB* database, SnapshotWriter& writer, int64_t flags, int32_t kind) {
  if (database == nullptr) assertionFailed("assertion failed: value is NULL", "Snapshoting", 104);
  for (const char* c = snapshotMagic; *c != '\0'; c++) writer.writeByte(*c);
  writer.writeByte(0);
  writer.writeInt(kind);
  const int64_t creationTimeMs = int64_t(std::time(nullptr)) * 1000;
  writer.writeLong(creationTimeMs);

  writer.beginSegment(agentRecordTag);
  writer.writeByte(1);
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
  writer.oidCountPosition = writer.getPosition();
  writer.writeByteVector(YString("         0"));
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

void addSnapshotRecord(const YString& path, int64_t kind) {
  YCriticalSectionLock held(&ourLock(), "TelemetryHelper:9");
  DB& database = requireDatabase();
  const int32_t id = database.snapshots.ids.allocate();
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
    if (found || row.stamp < 1) return;
    const StringRecord* text = database.strings.findRow(row.pathId);
    found = text != nullptr && text->stamp > 0 && text->body != nullptr && path.equals(text->body);
  });
  return found;
}
