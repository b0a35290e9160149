#pragma once

#include <cstdint>

// When the sampler's cycles are due. They keep to a schedule of their own, one period apart, so that
// neither a cycle's length nor a pause that ends late stretches the period: each pause lasts until the
// next due time. A sampler that fell more than a period behind (a stopped world, a loaded machine) takes
// up the schedule from its next cycle rather than catching up in a burst.
class SamplingSchedule {
 public:
  // Sampling stopped: the next cycle starts a schedule afresh.
  void restart() { dueNs = -1; }

  // A cycle begins at `nowNs`.
  void cycleBegins(int64_t nowNs, int64_t periodNs) {
    if (dueNs < 0 || nowNs - dueNs > periodNs) dueNs = nowNs;
  }

  // The cycle ended at `nowNs`: the pause until the next one is due, in whole milliseconds; 0 when it is
  // due already.
  int32_t pauseMsAfterCycle(int64_t nowNs, int64_t periodNs) {
    dueNs += periodNs;
    const int64_t remainingNs = dueNs - nowNs;
    return remainingNs <= 0 ? 0 : int32_t((remainingNs + 500000) / 1000000);
  }

 private:
  int64_t dueNs = -1;
};
