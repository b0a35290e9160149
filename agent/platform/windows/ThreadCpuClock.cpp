#include "agent/platform/ThreadCpuClock.h"

#include "agent/platform/Clocks.h"

// The kernel keeps the thread times that GetThreadTimes reads; every read asks it.

int64_t ThreadCpuClock::readNs() { return getCurrentThreadCpuTimeNs(); }

void ThreadCpuClock::release() {}

void ThreadCpuClock::forceSystemCall(bool) {}

int32_t ThreadCpuClock::openClocks() { return 0; }
