#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "agent/platform/Clocks.h"
#include "agent/platform/ThreadCpuClock.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

constexpr int64_t us = 1000;
constexpr int64_t ms = 1000000;
// How far a read may stray from the kernel's count read just before and after it: the interval within
// which the clock asks the kernel again, and room for the kernel's own count, which moves in steps of tens
// of microseconds against the wall clock. Neither grows with the machine's load.
constexpr int64_t tolerance = ThreadCpuClock::resyncIntervalNs + 2 * ms;

void burn(int iterations) {
  volatile uint64_t sink = 0;
  for (int i = 0; i < iterations; i++) sink = sink + uint64_t(i);
}

#ifndef _WIN32
// The lowest free descriptor: it rises while descriptors below it stay taken.
int lowestFreeDescriptor() {
  const int probe = dup(0);
  if (probe >= 0) close(probe);
  return probe;
}
#endif

enum class Road { asAvailable, systemCall };

// A clock made while the road is in force; the forcing ends with the object.
class ClockOnRoad {
 public:
  explicit ClockOnRoad(Road road) {
    ThreadCpuClock::forceSystemCall(road == Road::systemCall);
    firstNs = clock.readNs();
    ThreadCpuClock::forceSystemCall(false);
  }
  ThreadCpuClock clock;
  int64_t firstNs;
};

class ThreadCpuClockRoads : public testing::TestWithParam<Road> {};

// Reads between two reads of the kernel's count, on a thread that spins and now and then sleeps: every
// read lies within the tolerance of the two, and the reads never go back.
TEST_P(ThreadCpuClockRoads, AgreesWithTheKernelAndNeverGoesBack) {
  ClockOnRoad made(GetParam());
  ThreadCpuClock& clock = made.clock;
  ASSERT_GE(made.firstNs, 0);
  if (GetParam() == Road::systemCall) {
    EXPECT_FALSE(clock.watchesSwitches());
  }
  int64_t previous = made.firstNs;
  int64_t worstBelow = 0, worstAbove = 0, backwards = 0;
  const int64_t endNs = getCurrentThreadCpuTimeNs() + 100 * ms;
  for (int i = 0; getCurrentThreadCpuTimeNs() < endNs; i++) {
    burn(2000 + (i % 7) * 3000);
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const int64_t before = getCurrentThreadCpuTimeNs();
    const int64_t read = clock.readNs();
    const int64_t after = getCurrentThreadCpuTimeNs();
    worstBelow = std::max(worstBelow, before - read);
    worstAbove = std::max(worstAbove, read - after);
    if (read < previous) backwards++;
    previous = read;
  }
  EXPECT_LE(worstBelow, tolerance);
  EXPECT_LE(worstAbove, tolerance);
  EXPECT_EQ(backwards, 0);
  if (GetParam() == Road::systemCall) {
    // Each read is the kernel's own.
    EXPECT_LE(worstBelow, 0);
    EXPECT_LE(worstAbove, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(BothRoads, ThreadCpuClockRoads, testing::Values(Road::asAvailable, Road::systemCall),
                         [](const testing::TestParamInfo<Road>& info) {
                           return info.param == Road::asAvailable ? "AsAvailable" : "SystemCall";
                         });

// The first read after the thread slept learns of the switch and asks the kernel: were the switch missed,
// the sleep would count as time on the processor. The median keeps a preemption between the two reads
// from deciding.
TEST(ThreadCpuClock, ASwitchMakesTheNextReadAskTheKernel) {
  ThreadCpuClock clock;
  clock.readNs();
  if (!clock.watchesSwitches()) GTEST_SKIP() << "the kernel does not show this thread its switches";
  std::vector<int64_t> ahead;
  for (int i = 0; i < 400; i++) {
    burn(1000);
    clock.readNs();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    const int64_t kernel = getCurrentThreadCpuTimeNs();
    ahead.push_back(clock.readNs() - kernel);
  }
  std::nth_element(ahead.begin(), ahead.begin() + ahead.size() / 2, ahead.end());
  EXPECT_LT(ahead[ahead.size() / 2], 20 * us);
}

// Another thread's read gives that thread's own time and leaves the owner's clock as it was.
TEST(ThreadCpuClock, AReadOnAnotherThreadGivesThatThreadsTime) {
  ThreadCpuClock clock;
  clock.readNs();
  burn(20000000);
  const int64_t ownerBefore = clock.readNs();
  int64_t otherRead = -1, otherKernel = -1;
  std::thread other([&] {
    otherRead = clock.readNs();
    otherKernel = getCurrentThreadCpuTimeNs();
  });
  other.join();
  EXPECT_GE(otherRead, 0);
  EXPECT_LE(otherRead, otherKernel);
  EXPECT_LT(otherRead, ownerBefore);
  EXPECT_GE(clock.readNs(), ownerBefore);
}

// Thousands of short threads, each with a clock that the thread or, after its end, another thread releases:
// no kernel resource outlives its clock.
TEST(ThreadCpuClock, ShortThreadsLeaveNoResourcesBehind) {
  const int32_t openBefore = ThreadCpuClock::openClocks();
#ifndef _WIN32
  const int freeBefore = lowestFreeDescriptor();
#endif
  std::atomic<int32_t> watched{0};
  for (int batch = 0; batch < 50; batch++) {
    std::vector<ThreadCpuClock> kept(32);
    std::vector<std::thread> threads;
    for (int t = 0; t < 64; t++) {
      threads.emplace_back([&, t] {
        ThreadCpuClock own;
        ThreadCpuClock& clock = t % 2 == 0 ? own : kept[t / 2];
        if (clock.readNs() >= 0 && clock.watchesSwitches()) watched++;
        clock.readNs();
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_EQ(ThreadCpuClock::openClocks(), openBefore);
#ifndef _WIN32
  EXPECT_EQ(lowestFreeDescriptor(), freeBefore);
#endif
  RecordProperty("watched", watched.load());
}

#ifndef _WIN32
// A clock that watches its switches holds no descriptor: the program's own descriptors keep their numbers.
TEST(ThreadCpuClock, AWatchingClockHoldsNoDescriptor) {
  const int freeBefore = lowestFreeDescriptor();
  ThreadCpuClock clock;
  ASSERT_GE(clock.readNs(), 0);
  EXPECT_EQ(lowestFreeDescriptor(), freeBefore);
  RecordProperty("watched", clock.watchesSwitches() ? 1 : 0);
}

// With no descriptor to spare the clock asks the kernel at every read, and still counts right.
TEST(ThreadCpuClock, NoDescriptorLeftFallsBackToTheSystemCall) {
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int probe = lowestFreeDescriptor();
  ASSERT_GE(probe, 0);
  rlimit tight = saved;
  tight.rlim_cur = rlim_t(probe);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  const int32_t openBefore = ThreadCpuClock::openClocks();
  int64_t before = 0, read = 0, after = 0;
  bool watches = true;
  {
    ThreadCpuClock clock;
    before = getCurrentThreadCpuTimeNs();
    read = clock.readNs();
    after = getCurrentThreadCpuTimeNs();
    watches = clock.watchesSwitches();
  }
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_FALSE(watches);
  EXPECT_EQ(ThreadCpuClock::openClocks(), openBefore);
  EXPECT_LE(before, read);
  EXPECT_LE(read, after);
}
#endif

}  // namespace
