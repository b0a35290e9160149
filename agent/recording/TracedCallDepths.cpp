#include "agent/recording/TracedCallDepths.h"

void TracedCallDepths::assign(const YVector<OpenTracedCall>& outermostFirst) {
  calls.size = 0;
  calls.addRange(outermostFirst.data, outermostFirst.size);
}

bool TracedCallDepths::exit(int32_t methodId, bool entered) {
  if (calls.size > 0 && calls.peek().methodId == methodId) {
    calls.pop();
    return true;
  }
  // An exit without a taken entry (a call the filter passed over, or one entered before tracing) closes
  // nothing.
  if (!entered) return true;
  calls.size = 0;
  return false;
}
