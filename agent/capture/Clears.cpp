/*
 * Empties one kind of recorded data per function, each under the caller's hold on ourLock. Pending
 * counters and buffered thread events are drained first, so that nothing recorded before a clear
 * lands after it. Then the table is emptied and stampClear writes the current stamp as that
 * table's generation. Telemetry is instead marked deleted in place.
 */
#include "agent/capture/Clears.h"

#include "agent/db/DB.h"
#include "agent/db/WriteInProgress.h"
#include "agent/recording/AdaptiveFilter.h"
#include "agent/recording/CountingSupport.h"
#include "agent/recording/MonitorRecording.h"
#include "agent/recording/ObjectEnumerator.h"
#include "agent/recording/ThreadEvents.h"
#include "agent/recording/ThreadInfo.h"
#include "agent/recording/ThreadRegistry.h"
#include "agent/support/Stopwatch.h"

namespace {

void stampClear(DB& database, int32_t table) { database.tableGenerations.setGeneration(table, database.currentStamp); }

}  // namespace

void clearCpuProfilingData(const YCriticalSectionLock& held) {
  WriteInProgress writing;
  DB& database = requireDatabase();
  // Counters are flushed before the baseline is reset, so that counts buffered before the clear do
  // not survive it.
  flushCallCounters(held);
  resetCallCountBaseline(database.callCounts, database.currentStamp);
  forEachLiveThread([&](ThreadInfo* thread) {
    // Each thread's buffered events are replayed before its CPU state is reset, so that none of
    // them lands after the clear.
    processThreadEvents(thread, held);
    thread->resetCpuState();
  });
  if (oldestFinishedThreads != nullptr) oldestFinishedThreads->resetCpuState();
  database.cpuProfiling.clear();
  stampClear(database, tableCpuProfiling);
  clearAdaptiveTracingFilter(held);
  tracingEpoch.fetch_add(1);
  lastCpuClearNs = stopwatchElapsedNs(agentUptimeStopwatch());
  cpuProfilingEndNs = 0;
}

void clearAllocationData(const YCriticalSectionLock& held) {
  WriteInProgress writing;
  DB& database = requireDatabase();
  flushAllocationCounters(held);
  resetAllocationCountBaseline(database.allocObjectCounts, database.currentStamp);
  // The owners count down without a lock.
  forEachLiveThread([](ThreadInfo* thread) { __atomic_store_n(&thread->allocationCountdown, 0, __ATOMIC_RELAXED); });
  if (objectEnumerator != nullptr) objectEnumerator->clear();
  database.allocInfo.clear();
  stampClear(database, tableAllocInfo);
  lastAllocationClearNs = stopwatchElapsedNs(agentUptimeStopwatch());
  allocationRecordingEndNs = 0;
}

void clearTelemetryData(const YCriticalSectionLock&) {
  DB& database = requireDatabase();
  // Rows are marked with the negated stamp. At stamp 7 every live row becomes -7, and a later
  // clear at stamp 9 skips that row because -7 < 1.
  const int32_t deleted = -database.currentStamp;
  database.telemetry.forEachRow([deleted](int64_t, TelemetryRecord& row) {
    if (row.stamp < 1) return;  // deleted by an earlier clear: told once already
    row.reset();
    row.stamp = deleted;
  });
  // This is read after the marking, so new points start past every row that was just marked.
  database.setProperty("bzp.telemetry.new.start.index", int32_t(database.telemetry.rows.next));
}

void resetMonitorData(const YCriticalSectionLock& held) {
  lastMonitorClearNs = getMonotonicTimeNs();
  clearMonitorData(held);
}

void clearMonitorData(const YCriticalSectionLock& held) {
  forgetMonitorKeysAndTags(held);
  DB& database = requireDatabase();
  database.monitors.clear();
  stampClear(database, tableMonitor);
}
