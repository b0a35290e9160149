#pragma once

#include <cstdint>

#include "agent/support/YVector.h"

// One open traced call: the depth of the thread's stack at its entry, and its method.
struct OpenTracedCall {
  int32_t depth;
  int32_t methodId;
};

// Where a thread's open traced calls stand on its real stack, for tracing without the JVM's exception
// events: a call that an exception ends sends no exit, and only the thread's stack at its next traced
// entry shows that the call is gone. A depth counts the thread's Java frames from the bottom up to the
// tracing native's own frame; the entry and the exit of a call are made at the same height above its
// method's frame, two frames up. Read and written by the owning thread only.
class TracedCallDepths {
 public:
  // The open calls of a stack recorded whole, outermost first, replace those known.
  void assign(const YVector<OpenTracedCall>& outermostFirst);

  // An entry of `methodId` at `depth`. The calls open at that depth or deeper have ended unseen, and so
  // has the innermost call below it when `methodAt(d)`, the method of the frame whose calls stand at
  // depth d, is another now (the entry came up through frames that no traced method runs, such as
  // Method.invoke). False when calls ended: every open call is forgotten and the entry is not taken (the
  // thread then records its stack whole); true when the entry is taken as the innermost open call.
  template <class MethodAt>
  bool enter(int32_t depth, int32_t methodId, MethodAt methodAt) {
    const int32_t before = calls.size;
    while (calls.size > 0 && calls.peek().depth >= depth) calls.pop();
    if (calls.size != before || (calls.size > 0 && methodAt(calls.peek().depth) != calls.peek().methodId)) {
      calls.size = 0;
      return false;
    }
    calls.add(OpenTracedCall{depth, methodId});
    return true;
  }

  // An exit of `methodId`, whose entry was taken (`entered`) or not. False when the innermost open call
  // is another method's although the exit's entry was taken: calls above the exiting one ended unseen,
  // and every open call is forgotten. The innermost open call of the method is closed.
  bool exit(int32_t methodId, bool entered);

 private:
  YVector<OpenTracedCall> calls;
};
