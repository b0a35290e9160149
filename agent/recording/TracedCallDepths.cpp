#include "agent/recording/TracedCallDepths.h"

void TracedCallDepths::assign(const YVector<int32_t>& outermostFirst) {
  depths.size = 0;
  depths.addRange(outermostFirst.data, outermostFirst.size);
}

bool TracedCallDepths::dropFrom(int32_t depth) {
  const int32_t before = depths.size;
  while (depths.size > 0 && depths.peek() >= depth) depths.pop();
  return depths.size != before;
}

bool TracedCallDepths::enter(int32_t depth) {
  // A call opened at this depth or deeper cannot still run beside a new call made at this depth.
  if (dropFrom(depth)) return false;
  depths.add(depth);
  return true;
}

bool TracedCallDepths::exit(int32_t depth) {
  if (dropFrom(depth + 1)) return false;
  // An exit of a call that was never taken as open (one the filter passed over) closes nothing.
  if (depths.size > 0 && depths.peek() == depth) depths.pop();
  return true;
}
