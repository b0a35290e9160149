#pragma once

#include "agent/platform/YCriticalSection.h"
#include "agent/state/RecordingTimes.h"

// Clearing each kind of recorded data on its own. The callers hold "ourLock"; `held` is their guard on
// it, handed on as evidence and never used to release the lock. A clear leaves the cleared table's rows
// gone and their ids reusable, and writes the stamp of the clear into the table's "table_generation" row
// (the table's index), so that a reader knows its older rows of that table are void. Every clear is
// fatal "db is NULL" without a database.

// Every thread's buffered events replayed, call counts back to 0, every thread's sampling and tracing
// state reset, "cpu_profiling" emptied, "table_generation" row 5 stamped, the adaptive tracing filter's
// statistics forgotten and the tracing epoch advanced. `dbWriteInProgress` is set meanwhile.
void clearCpuProfilingData(const YCriticalSectionLock& held);
// Allocation counts back to 0, every thread's allocation countdown 0, the recorded objects' sites and
// times forgotten, "alloc_info" emptied, "table_generation" row 10 stamped. `dbWriteInProgress` is set
// meanwhile.
void clearAllocationData(const YCriticalSectionLock& held);
// Every telemetry point held is deleted at the current stamp and left in the window, so that a reader
// fetching the table learns of the deletion; new points begin at the index that the property
// "bzp.telemetry.new.start.index" holds.
void clearTelemetryData(const YCriticalSectionLock& held);
// Notes the monotonic time, then clears the monitor data.
void resetMonitorData(const YCriticalSectionLock& held);
// Every pending wait, monitor key and monitor tag forgotten, "monitor" emptied, "table_generation" row 4
// stamped.
void clearMonitorData(const YCriticalSectionLock& held);
