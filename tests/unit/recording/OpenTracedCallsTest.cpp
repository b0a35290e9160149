#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/recording/OpenTracedCalls.h"

// A thread's open traced calls without the JVM's exception events: exits close calls in order, those that
// ended unseen are closed by exits of their own, and a check against the stack keeps only what it runs.

namespace {

// One step: an entry ('+'), an exit ('-', '!' when made by an exception, '~' when its entry was not
// taken), or a check against the traced methods of the stack ('?'), with what the step must answer: the
// calls closed unseen (innermost first), whether the exit kept the order, and whether the next entry
// must check the stack.
struct Step {
  char kind;
  int32_t method;
  std::vector<int32_t> stack;  // '?': the traced methods on the stack, outermost first
  std::vector<int32_t> ended;
  bool inOrder;
  bool checkNext;
};

}  // namespace

TEST(OpenTracedCalls, ClosesCallsThatEndedUnseenInOrder) {
  const struct {
    const char* name;
    std::vector<OpenTracedCall> recorded;  // a stack recorded whole first, outermost first
    std::vector<Step> steps;
  } cases[] = {
      {"nested calls and their exits", {},
       {{'+', 1, {}, {}, true, false}, {'+', 2, {}, {}, true, false}, {'-', 2, {}, {}, true, false},
        {'-', 1, {}, {}, true, false}}},
      // Caught further out: the catcher's own exit closes the calls above it first.
      {"an exit after callees that ended unseen", {},
       {{'+', 1, {}, {}, true, false}, {'+', 2, {}, {}, true, false}, {'+', 3, {}, {}, true, false},
        {'-', 1, {}, {3, 2}, true, false}}},
      // An exception through a handler: the next entry checks the stack once.
      {"an entry after a thrown exit", {},
       {{'+', 1, {}, {}, true, false}, {'+', 2, {}, {}, true, false}, {'!', 2, {}, {}, true, true},
        {'?', 0, {1}, {}, true, false}, {'+', 3, {}, {}, true, false}}},
      // A constructor that ended with its super() call: the stack no longer runs it.
      {"a caller ended with its callee's exception", {},
       {{'+', 1, {}, {}, true, false}, {'+', 2, {}, {}, true, false}, {'+', 3, {}, {}, true, false},
        {'!', 3, {}, {}, true, true}, {'?', 0, {1}, {2}, true, false}}},
      {"recursion ended in its middle", {},
       {{'+', 1, {}, {}, true, false}, {'+', 1, {}, {}, true, false}, {'+', 1, {}, {}, true, false},
        {'!', 1, {}, {}, true, true}, {'?', 0, {1}, {1}, true, false}, {'-', 1, {}, {}, true, false}}},
      {"an exit of a call not taken", {},
       {{'+', 1, {}, {}, true, false}, {'~', 7, {}, {}, true, false}, {'-', 1, {}, {}, true, false}}},
      {"an exit that meets no call of its method", {},
       {{'+', 1, {}, {}, true, false}, {'-', 5, {}, {}, false, false}}},
      // A call found on the stack that runs a replaced version reports no exit: entries below it check.
      {"a recorded call that may end unseen", {{1, false}, {2, true}},
       {{'?', 0, {1, 2}, {}, true, true}, {'+', 3, {}, {}, true, false}, {'-', 3, {}, {}, true, true},
        {'?', 0, {1}, {2}, true, false}, {'+', 4, {}, {}, true, false}}},
      // Frames of traced methods that no open call stands for are passed over.
      {"frames between the open calls", {{1, false}},
       {{'+', 2, {}, {}, true, false}, {'!', 2, {}, {}, true, true}, {'?', 0, {1, 9, 8}, {}, true, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenTracedCalls calls;
    YVector<OpenTracedCall> recorded;
    for (const OpenTracedCall& call : c.recorded) recorded.add(call);
    calls.assign(recorded);
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& step = c.steps[i];
      std::vector<int32_t> ended;
      const auto collect = [&](int32_t method) { ended.push_back(method); };
      bool inOrder = true;
      switch (step.kind) {
        case '+':
          calls.enter(step.method, false);
          break;
        case '?':
          calls.keepCallsOnStack(step.stack.data(), int32_t(step.stack.size()), collect);
          break;
        default:
          inOrder = calls.exit(step.method, step.kind != '~', step.kind == '!', collect);
      }
      EXPECT_EQ(step.ended, ended) << "step " << i;
      EXPECT_EQ(step.inOrder, inOrder) << "step " << i;
      EXPECT_EQ(step.checkNext, calls.needsCheck()) << "step " << i;
    }
  }
}

// The calls found on a recorded stack, below the entered one, are the only ones open until a call is
// entered above them, and again once every entered call has closed; a found call that closed is found no
// more, whatever is entered in its place.
TEST(OpenTracedCalls, TellsWhetherOnlyCallsFoundOnTheStackAreOpen) {
  OpenTracedCalls calls;
  EXPECT_TRUE(calls.onlyCallsFound());
  YVector<OpenTracedCall> recorded;
  for (int32_t method : {1, 2, 3}) recorded.add(OpenTracedCall{method, true});
  calls.assign(recorded);
  const auto ignore = [](int32_t) {};
  EXPECT_FALSE(calls.onlyCallsFound()) << "the entered call 3 is open";
  calls.exit(3, true, false, ignore);
  EXPECT_TRUE(calls.onlyCallsFound());
  calls.enter(4, false);
  EXPECT_FALSE(calls.onlyCallsFound());
  calls.exit(4, true, false, ignore);
  // The found call 2 ends with an exit of its own method, then 5 is entered where it stood.
  calls.exit(2, false, false, ignore);
  EXPECT_TRUE(calls.onlyCallsFound());
  calls.enter(5, false);
  EXPECT_FALSE(calls.onlyCallsFound());
}
