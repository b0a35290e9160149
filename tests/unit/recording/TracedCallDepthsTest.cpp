#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "agent/recording/TracedCallDepths.h"

namespace {

// One step of a thread: an entry ('+') or an exit ('-') of a method at a depth, and whether its open
// calls still stand where the steps put them.
struct Step {
  char kind;
  int32_t depth;
  int32_t method;
  bool inStep;
};

}  // namespace

TEST(TracedCallDepths, TellsWhenACallEndedWithoutItsExit) {
  const struct {
    const char* name;
    std::vector<OpenTracedCall> recorded;  // a stack recorded whole first, outermost first
    std::map<int32_t, int32_t> frames;     // the methods the stack runs now, by the depth of their calls
    std::vector<Step> steps;
  } cases[] = {
      {"nested calls and their exits", {}, {{5, 1}, {7, 2}},
       {{'+', 5, 1, true}, {'+', 7, 2, true}, {'-', 7, 2, true}, {'+', 7, 2, true}, {'-', 7, 2, true},
        {'-', 5, 1, true}}},
      {"recursion", {}, {{5, 1}, {8, 1}},
       {{'+', 5, 1, true}, {'+', 8, 1, true}, {'+', 11, 1, true}, {'-', 11, 1, true}, {'-', 8, 1, true}}},
      // Ended by an exception that its caller caught: the next call at its depth finds it open.
      {"a sibling after an ended call", {}, {{5, 1}}, {{'+', 5, 1, true}, {'+', 7, 2, true}, {'+', 7, 3, false}}},
      {"an entry shallower than ended calls", {}, {{5, 1}},
       {{'+', 5, 1, true}, {'+', 7, 2, true}, {'+', 6, 3, false}}},
      // Deeper than the ended call, through frames of no traced method: the ended call's frame runs
      // another method now.
      {"an entry through untraced frames", {}, {{5, 1}, {7, 9}},
       {{'+', 5, 1, true}, {'+', 7, 2, true}, {'+', 9, 3, false}}},
      // Caught further out: the catcher's own exit meets the ended calls.
      {"an exit after ended callees", {}, {{5, 1}}, {{'+', 5, 1, true}, {'+', 7, 2, true}, {'-', 5, 1, false}}},
      // An exit of a call whose entry was not taken (the filter passed over it) closes nothing.
      {"an exit of a call not taken", {}, {}, {{'+', 5, 1, true}, {'-', 7, -4, true}, {'-', 5, 1, true}}},
      {"the calls of a recorded stack", {{3, 1}, {6, 2}, {9, 3}}, {{3, 1}, {6, 2}},
       {{'-', 9, 3, true}, {'+', 9, 4, true}, {'-', 9, 4, true}, {'-', 6, 2, true}, {'+', 6, 5, true}}},
      {"a recorded caller ended by an exception", {{3, 1}, {6, 2}, {9, 3}}, {{3, 1}},
       {{'-', 9, 3, true}, {'+', 5, 4, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TracedCallDepths depths;
    YVector<OpenTracedCall> recorded;
    for (const OpenTracedCall& call : c.recorded) recorded.add(call);
    depths.assign(recorded);
    const auto methodAt = [&](int32_t depth) {
      const auto found = c.frames.find(depth);
      return found == c.frames.end() ? 0 : found->second;
    };
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& step = c.steps[i];
      const bool inStep = step.kind == '+' ? depths.enter(step.depth, step.method, methodAt)
                                           : depths.exit(step.method < 0 ? -step.method : step.method, step.method > 0);
      EXPECT_EQ(step.inStep, inStep) << "step " << i;
    }
  }
}
