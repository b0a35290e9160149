/*
 * Defines the recording-mode times and mode words as globals starting at zero; only the tracing
 * epoch is atomic.
 */
#include "agent/state/RecordingTimes.h"

int64_t lastCpuClearNs = 0;
int64_t cpuProfilingEndNs = 0;
int64_t lastAllocationClearNs = 0;
int64_t allocationRecordingEndNs = 0;
int64_t lastMonitorClearNs = 0;
int64_t monitorProfilingEndNs = 0;
uint64_t lastCpuProfilingMode = 0;
uint64_t lastAllocationRecordingMode = 0;
std::atomic<int32_t> tracingEpoch{0};
