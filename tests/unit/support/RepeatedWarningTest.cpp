/*
 * Checks that count() returns true only for the first ten calls. After that, a summary entry is
 * logged whenever the call count reaches 100, 1000 or 10000; 12345 calls therefore give exactly
 * three entries, which LogCapture collects in order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "agent/support/RepeatedWarning.h"
#include "tests/support/LogCapture.h"

namespace {

TEST(RepeatedWarning, LogsTheFirstTenInFullThenOnlyTheCountAtEachPowerOfTen) {
  LogCapture log;
  RepeatedWarning warning("warning: mismatch: ");
  int32_t inFull = 0;
  for (int32_t i = 0; i < 12345; i++) {
    if (warning.count()) inFull++;
  }
  EXPECT_EQ(10, inFull);
  const std::vector<std::string> entries = log.entries();
  ASSERT_EQ(3u, entries.size());
  const char* counts[] = {"repeated 100 times", "repeated 1000 times", "repeated 10000 times"};
  for (size_t i = 0; i < entries.size(); i++) {
    EXPECT_NE(std::string::npos, entries[i].find(std::string("warning: mismatch: ") + counts[i])) << entries[i];
  }
}

}  // namespace
