#include <gtest/gtest.h>

#include <cstdint>

#include "agent/recording/SamplingSchedule.h"

namespace {

constexpr int64_t msNs = 1000000;
constexpr int64_t periodNs = 20 * msNs;

// Cycles of `cycleNs` whose pauses each end `lateNs` after they should: the mean time from one cycle's
// start to the next over `cycles` cycles.
double meanPeriodNs(int64_t cycleNs, int64_t lateNs, int32_t cycles) {
  SamplingSchedule schedule;
  int64_t now = 5 * msNs;
  const int64_t first = now;
  for (int32_t i = 0; i < cycles; i++) {
    schedule.cycleBegins(now, periodNs);
    now += cycleNs;
    const int32_t pauseMs = schedule.pauseMsAfterCycle(now, periodNs);
    if (pauseMs > 0) now += pauseMs * msNs + lateNs;
  }
  return double(now - first) / cycles;
}

TEST(SamplingSchedule, CyclesKeepThePeriodWhateverTheyAndTheirPausesTake) {
  const struct {
    int64_t cycleNs;
    int64_t lateNs;
  } cases[] = {{0, 0}, {300000, 0}, {260000, 3700000}, {5 * msNs, 1 * msNs}, {19 * msNs, 900000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "cycle " << c.cycleNs << " ns, pause late by " << c.lateNs << " ns");
    EXPECT_NEAR(double(periodNs), meanPeriodNs(c.cycleNs, c.lateNs, 1000), periodNs * 0.01);
  }
}

TEST(SamplingSchedule, ASamplerFarBehindTakesUpTheScheduleWithoutABurst) {
  SamplingSchedule schedule;
  schedule.cycleBegins(0, periodNs);
  EXPECT_EQ(20, schedule.pauseMsAfterCycle(0, periodNs));
  // The world stood still for a second: the next cycle starts a new schedule, a whole period to its next.
  schedule.cycleBegins(1000 * msNs, periodNs);
  EXPECT_EQ(20, schedule.pauseMsAfterCycle(1000 * msNs, periodNs));
  // A cycle that overran its period pauses no more; the one after it is due a period after it was due.
  schedule.cycleBegins(1020 * msNs, periodNs);
  EXPECT_EQ(0, schedule.pauseMsAfterCycle(1045 * msNs, periodNs));
  schedule.cycleBegins(1045 * msNs, periodNs);
  EXPECT_EQ(15, schedule.pauseMsAfterCycle(1045 * msNs, periodNs));
  // After a stop the first cycle starts afresh.
  schedule.restart();
  schedule.cycleBegins(5000 * msNs, periodNs);
  EXPECT_EQ(20, schedule.pauseMsAfterCycle(5000 * msNs, periodNs));
}

}  // namespace
