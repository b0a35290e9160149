#include "agent/platform/ThreadCpuClock.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "agent/platform/Clocks.h"

#if defined(__x86_64__) && defined(__linux__)
#include <linux/perf_event.h>
#include <x86intrin.h>
#define TALLYSCOPE_WATCHED_CPU_CLOCK 1
#endif

namespace {

std::atomic<bool> systemCallForced{false};
std::atomic<int32_t> clocksOpen{0};

}  // namespace

void ThreadCpuClock::forceSystemCall(bool force) { systemCallForced.store(force); }

int32_t ThreadCpuClock::openClocks() { return clocksOpen.load(); }

#ifndef TALLYSCOPE_WATCHED_CPU_CLOCK

int64_t ThreadCpuClock::readNs() { return getCurrentThreadCpuTimeNs(); }

void ThreadCpuClock::release() {}

#else

namespace {

// The clocks that hold a mapped ring at once: each locks memory that the kernel counts per user.
constexpr int32_t largestOpenClocks = 4096;
// A ring buffer of one page behind the control page: the switch records only move its head.
constexpr int32_t mappedPages = 2;

// How counter ticks become nanoseconds: ns = ticks * scale >> 32, for spans of at most `resyncTicks`.
struct TickScale {
  uint64_t scale = 0;  // 0: the counter cannot stand in for the wall clock
  uint64_t resyncTicks = 0;
};

// Both clocks over 2 ms, each end a pair read close together, the counter on both sides of the clock.
TickScale measureTickScale() {
  // The counter keeps the same pace on every processor and through sleep states only where the kernel
  // keeps its own time by it.
  FILE* file = std::fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "r");
  if (file == nullptr) return {};
  char source[32] = {};
  const bool read = std::fgets(source, sizeof source, file) != nullptr;
  std::fclose(file);
  if (!read || std::strcmp(source, "tsc\n") != 0) return {};
  const auto pair = [](uint64_t& ticks, int64_t& ns) {
    for (int attempt = 0;; attempt++) {
      const uint64_t before = __rdtsc();
      ns = readPerformanceCounter();
      const uint64_t after = __rdtsc();
      ticks = before + (after - before) / 2;
      if (after - before < 20000 || attempt == 100) return;
    }
  };
  uint64_t ticksStart = 0, ticksEnd = 0;
  int64_t nsStart = 0, nsEnd = 0;
  pair(ticksStart, nsStart);
  do {
    pair(ticksEnd, nsEnd);
  } while (nsEnd - nsStart < 2000000);
  if (ticksEnd <= ticksStart) return {};
  const double nsPerTick = double(nsEnd - nsStart) / double(ticksEnd - ticksStart);
  if (nsPerTick <= 0.0 || nsPerTick >= 1.0) return {};  // a counter slower than 1 GHz is no such counter
  return {uint64_t(nsPerTick * 4294967296.0), uint64_t(double(ThreadCpuClock::resyncIntervalNs) / nsPerTick)};
}

const TickScale& tickScale() {
  static const TickScale measured = measureTickScale();
  return measured;
}

uintptr_t callingThread() { return uintptr_t(pthread_self()); }

}  // namespace

int64_t ThreadCpuClock::readNs() {
  if (road == Road::watched && owner == callingThread()) return readWatched();
  if (road == Road::untried) open();
  if (road == Road::watched && owner == callingThread()) return readWatched();
  return getCurrentThreadCpuTimeNs();
}

// A switch of this thread (out or in) adds a record to the ring buffer and so moves its head; the kernel
// writes it before the thread runs again, so a head read after the counter shows every switch before it.
int64_t ThreadCpuClock::readWatched() {
  const uint64_t ticks = __rdtsc();
  const uint64_t head = *switches;
  const uint64_t elapsed = ticks - syncTicks;
  const TickScale& scale = tickScale();
  if (head != switchesSeen || elapsed > scale.resyncTicks) return resync();
  const int64_t value = syncNs + int64_t((elapsed * scale.scale) >> 32);
  if (value > lastNs) lastNs = value;
  return lastNs;
}

int64_t ThreadCpuClock::resync() {
  const uint64_t head = *switches;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const int64_t ns = getCurrentThreadCpuTimeNs();
  const uint64_t ticks = __rdtsc();
  // A failed read changes nothing, so the next read syncs again.
  if (ns < 0) return ns;
  // A switch after the head was read moves it on, so the next read syncs again too.
  switchesSeen = head;
  syncTicks = ticks;
  syncNs = ns;
  if (ns > lastNs) lastNs = ns;
  return lastNs;
}

void ThreadCpuClock::open() {
  road = Road::systemCall;
  if (systemCallForced.load()) return;
  if (clocksOpen.fetch_add(1) >= largestOpenClocks) {
    clocksOpen.fetch_sub(1);
    return;
  }
  perf_event_attr attributes;
  std::memset(&attributes, 0, sizeof attributes);
  attributes.size = sizeof attributes;
  attributes.type = PERF_TYPE_SOFTWARE;
  attributes.config = PERF_COUNT_SW_DUMMY;
  attributes.context_switch = 1;
  // What an unprivileged process may watch of itself.
  attributes.exclude_kernel = 1;
  attributes.exclude_hv = 1;
  const int fd = int(syscall(SYS_perf_event_open, &attributes, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
  void* mapped = MAP_FAILED;
  const size_t length = size_t(mappedPages) * size_t(sysconf(_SC_PAGESIZE));
  // Read-only, the ring buffer overwrites its oldest records and its head keeps moving.
  if (fd >= 0) mapped = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  // The mapping keeps the event alive: the program's descriptors (and their numbers, which select() and
  // the like care about) stay as they would be without the agent.
  if (fd >= 0) close(fd);
  // The counter is measured only once the kernel has shown the switches.
  if (mapped == MAP_FAILED || tickScale().scale == 0) {
    if (mapped != MAP_FAILED) munmap(mapped, length);
    clocksOpen.fetch_sub(1);
    return;
  }
  page = mapped;
  switches = reinterpret_cast<const volatile uint64_t*>(&static_cast<perf_event_mmap_page*>(mapped)->data_head);
  owner = callingThread();
  road = Road::watched;
  resync();
}

void ThreadCpuClock::release() {
  if (road == Road::watched) {
    munmap(page, size_t(mappedPages) * size_t(sysconf(_SC_PAGESIZE)));
    clocksOpen.fetch_sub(1);
  }
  road = Road::untried;
  page = nullptr;
  switches = nullptr;
}

#endif
