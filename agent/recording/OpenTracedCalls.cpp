#include "agent/recording/OpenTracedCalls.h"

void OpenTracedCalls::assign(const YVector<OpenTracedCall>& outermostFirst) {
  calls.size = 0;
  calls.addRange(outermostFirst.data, outermostFirst.size);
  // The stack's innermost call is the one entered.
  found = outermostFirst.size > 0 ? outermostFirst.size - 1 : 0;
  afterThrow = false;
}
