#pragma once

#include <cstdint>

#include "agent/support/YVector.h"

// One open traced call: its method, and whether it may end without an exit (CallEndCoverage.h): a
// method whose handlers do not cover its whole body, or a call found on the stack that runs a version
// without them (after an attach, a call that began before its class was instrumented).
struct OpenTracedCall {
  int32_t methodId;
  bool mayEndUnseen;
};

// A thread's open traced calls, kept by its entries and exits for tracing without the JVM's exception
// events, so that the calls that an exception ended unseen are closed by exits of their own and never
// recorded again from the stack. Calls end in order: an exit meets the innermost open call of its method,
// and whatever stands above that call ended unseen. The stack is read only where that order cannot tell:
// at an entry after an exit made by an exception (a constructor ends with its super() call, which no
// handler may cover), and at an entry below a call that may end unseen. Read and written by the owning
// thread only.
class OpenTracedCalls {
 public:
  // The calls of a stack recorded whole, outermost first, replace those known.
  void assign(const YVector<OpenTracedCall>& outermostFirst);
  // Whether the next entry must check the open calls against the thread's stack.
  bool needsCheck() const { return afterThrow || (calls.size > 0 && calls.data[calls.size - 1].mayEndUnseen); }
  // Whether no open call was entered since the stack was recorded: the open calls, if any, are callers
  // found on it, which began before tracing saw them.
  bool onlyCallsFound() const { return calls.size <= found; }
  // An entry taken as the innermost open call.
  void enter(int32_t methodId, bool mayEndUnseen) {
    // Calls found on the stack that have closed since are found no more.
    if (found > calls.size) found = calls.size;
    calls.add(OpenTracedCall{methodId, mayEndUnseen});
  }

  // Keeps the open calls that the traced frames of the thread's stack (their methods, outermost first, the
  // entered call's own frame left out) still run, matched in order; every other one ended unseen and goes
  // to `ended` (its method id), innermost first, as it is closed.
  template <class Ended>
  void keepCallsOnStack(const int32_t* tracedOutermostFirst, int32_t count, Ended ended) {
    int32_t kept = 0;
    for (int32_t frame = 0; frame < count && kept < calls.size; frame++) {
      if (tracedOutermostFirst[frame] == calls[kept].methodId) kept++;
    }
    closeAbove(kept, ended);
    afterThrow = false;
  }

  // An exit of `methodId`, made by an exception when `thrown`, whose entry was taken (`entered`) or not.
  // It closes the innermost open call of its method, and the calls above that one, which ended unseen, go
  // to `ended` first. False when an exit whose entry was taken meets no open call of its method: the
  // known calls are forgotten. An exit without a taken entry (a call the filter passed over, or one
  // entered before tracing) closes only a call of its method that is innermost.
  template <class Ended>
  bool exit(int32_t methodId, bool entered, bool thrown, Ended ended) {
    int32_t at = calls.size - 1;
    if (entered) {
      while (at >= 0 && calls[at].methodId != methodId) at--;
    } else if (at >= 0 && calls[at].methodId != methodId) {
      return true;
    }
    if (at < 0) {
      if (!entered) return true;
      calls.size = 0;
      afterThrow = false;
      return false;
    }
    closeAbove(at + 1, ended);
    calls.pop();
    afterThrow = thrown;
    return true;
  }

 private:
  template <class Ended>
  void closeAbove(int32_t kept, Ended ended) {
    while (calls.size > kept) ended(calls.pop().methodId);
  }

  YVector<OpenTracedCall> calls;
  // How many of the outermost calls were found on the recorded stack rather than entered (more where some
  // of them have closed since).
  int32_t found = 0;
  bool afterThrow = false;
};
