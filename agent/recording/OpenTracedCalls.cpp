#include "agent/recording/OpenTracedCalls.h"

void OpenTracedCalls::assign(const YVector<OpenTracedCall>& outermostFirst) {
  calls.size = 0;
  calls.addRange(outermostFirst.data, outermostFirst.size);
  afterThrow = false;
}
