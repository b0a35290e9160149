#pragma once

#include <cstdint>

// The CPU time of one thread (user plus kernel, in ns) as that thread reads it again and again: the clock
// of its traced calls, which a system call per read would make many times dearer than the calls.
//
// Where the kernel lets the thread see its own context switches in shared memory, a read between two
// switches takes the CPU time read at the last switch and adds the wall-clock counter's progress since,
// as a thread that was not switched out spent all that time on the processor; after a switch, and at
// least every `resyncIntervalNs` of wall time, the read asks the kernel again. A read thus runs ahead of
// the kernel's count by at most what interrupts and a hypervisor took of the processor within that
// interval. Elsewhere, or when the kernel refuses (no such events, no descriptor free to open one, a
// limit on locked memory), every read asks the kernel, as getCurrentThreadCpuTimeNs does.
//
// One clock belongs to one thread: the first read makes its resources on that thread, and a read on any
// other thread asks the kernel for the calling thread's time and leaves the clock alone. release() (also
// run by the destructor) gives the resources back, on any thread once the owner no longer reads; a later
// read makes them again. Values a clock hands out never go back.
class ThreadCpuClock {
 public:
  static constexpr int64_t resyncIntervalNs = 250000;

  ThreadCpuClock() = default;
  ~ThreadCpuClock() { release(); }
  ThreadCpuClock(const ThreadCpuClock&) = delete;
  ThreadCpuClock& operator=(const ThreadCpuClock&) = delete;

  // The calling thread's CPU time in ns; -1 when the kernel cannot tell.
  int64_t readNs();
  void release();
  // Whether the reads of the owner go without a system call between switches; false before the first read.
  bool watchesSwitches() const { return road == Road::watched; }

  // While set, clocks that make their resources ask the kernel at every read instead, as where the kernel
  // offers no way around the system call (for tests of that road).
  static void forceSystemCall(bool force);
  // The number of clocks holding kernel resources now, in the whole process.
  static int32_t openClocks();

 private:
  enum class Road : int32_t { untried, watched, systemCall };

  int64_t readWatched();
  int64_t resync();
  void open();

  Road road = Road::untried;
  void* page = nullptr;
  uintptr_t owner = 0;
  // The switch counter that the kernel advances, and its value at the last resync.
  const volatile uint64_t* switches = nullptr;
  uint64_t switchesSeen = 0;
  // The counter and the CPU time at the last resync, and the last value handed out.
  uint64_t syncTicks = 0;
  int64_t syncNs = 0;
  int64_t lastNs = 0;
};
