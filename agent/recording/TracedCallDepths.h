#pragma once

#include <cstdint>

#include "agent/support/YVector.h"

// Where a thread's open traced calls stand on its real stack, for tracing without the JVM's exception
// events: a call that an exception ends sends no exit, and only the depth of the thread's stack at its
// next traced entry or exit shows that the call is gone. A depth counts the thread's Java frames from the
// bottom up to the tracing native's own frame; the entry and the exit of a call are made at the same
// height above its method's frame, so their depths agree. Read and written by the owning thread only.
class TracedCallDepths {
 public:
  // The depths of the open calls of a stack recorded whole, outermost first, replace those known.
  void assign(const YVector<int32_t>& outermostFirst);
  // An entry at `depth`. False when an open call at that depth or deeper has ended unseen (those calls
  // are forgotten, and the entry is not taken); true when the entry is taken as the innermost open call.
  bool enter(int32_t depth);
  // An exit at `depth`. False when an open call deeper than that has ended unseen (those calls are
  // forgotten); true otherwise, the exiting call closed when it is known.
  bool exit(int32_t depth);

 private:
  YVector<int32_t> depths;

  // Forgets the open calls at `depth` and deeper; true when there were any.
  bool dropFrom(int32_t depth);
};
