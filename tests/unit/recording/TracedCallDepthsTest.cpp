#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/recording/TracedCallDepths.h"

namespace {

// One step of a thread: an entry ('+') or an exit ('-') at a depth, and whether its open calls still
// stand where the steps put them.
struct Step {
  char kind;
  int32_t depth;
  bool inStep;
};

}  // namespace

TEST(TracedCallDepths, TellsWhenACallEndedWithoutItsExit) {
  const struct {
    const char* name;
    std::vector<int32_t> recorded;  // a stack recorded whole first, outermost first
    std::vector<Step> steps;
  } cases[] = {
      {"nested calls and their exits", {}, {{'+', 5, true}, {'+', 7, true}, {'-', 7, true}, {'+', 7, true},
                                            {'-', 7, true}, {'-', 5, true}}},
      {"recursion", {}, {{'+', 5, true}, {'+', 8, true}, {'+', 11, true}, {'-', 11, true}, {'-', 8, true}}},
      // A call ended by an exception caught in its caller: the next call at its depth finds it open.
      {"a sibling after an ended call", {}, {{'+', 5, true}, {'+', 7, true}, {'+', 7, false}}},
      // Caught further out: the caller's own exit finds deeper calls open.
      {"an exit after ended callees", {}, {{'+', 5, true}, {'+', 7, true}, {'+', 9, true}, {'-', 5, false}}},
      {"an entry shallower than ended calls", {}, {{'+', 5, true}, {'+', 7, true}, {'+', 6, false}}},
      // An exit of a call that was never taken as open (excluded by the filter) closes nothing.
      {"an exit of a call not taken", {}, {{'+', 5, true}, {'-', 7, true}, {'-', 5, true}}},
      {"the calls of a recorded stack", {3, 6, 9}, {{'-', 9, true}, {'+', 9, true}, {'-', 9, true}, {'-', 6, true},
                                                   {'+', 6, true}}},
      {"a recorded caller ended by an exception", {3, 6, 9}, {{'-', 9, true}, {'+', 5, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TracedCallDepths depths;
    YVector<int32_t> recorded;
    for (const int32_t depth : c.recorded) recorded.add(depth);
    depths.assign(recorded);
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& step = c.steps[i];
      const bool inStep = step.kind == '+' ? depths.enter(step.depth) : depths.exit(step.depth);
      EXPECT_EQ(step.inStep, inStep) << "step " << i;
    }
  }
}
