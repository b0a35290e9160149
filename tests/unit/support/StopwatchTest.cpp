/*
 * Tests a stopwatch: it measures from its last start, and the agent's uptime stopwatch is one
 * shared instance. They also check how correctUptime, called with a held lock, logs two lines and
 * moves the start back only when the etalon is later than the measured uptime. startAgo shifts a
 * fresh start into the past, and loggedDiff checks the two log lines and parses the logged diff.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "agent/platform/Clocks.h"
#include "agent/support/NamedLocks.h"
#include "agent/support/Stopwatch.h"
#include "tests/support/LogCapture.h"

namespace {

// Nanoseconds per millisecond: start and the monotonic clock count in nanoseconds.
constexpr int64_t ms = 1000000;
const std::string announcement =
    "Uptime correction will be performed (it's the last log entry with non-corrected timestamp)...";

// A stopwatch that was started `agoMs` milliseconds before now.
void startAgo(Stopwatch& stopwatch, int64_t agoMs) {
  stopwatchStart(stopwatch);
  // Moving start earlier by agoMs milliseconds makes the elapsed time at least agoMs without
  // sleeping.
  stopwatch.start -= agoMs * ms;
}

// The diff that the second log line of a correction reports, after checking both lines.
int64_t loggedDiff(const LogCapture& log, int64_t etalonMs) {
  const std::vector<std::string> entries = log.entries();
  EXPECT_EQ(entries.size(), 2u);
  // With the wrong count the expectation has already failed; returning 0 avoids indexing
  // entries[1].
  if (entries.size() != 2) return 0;
  EXPECT_EQ(entries[0], announcement);
  const std::string prefix = "Uptime corrected: etalon=" + std::to_string(etalonMs) + "ms diff=";
  const std::string& line = entries[1];
  EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
  EXPECT_EQ(line.substr(line.size() - 2), "ms") << line;
  // The number between the prefix and the trailing "ms", e.g. "...diff=59880ms" yields 59880.
  return std::stoll(line.substr(prefix.size(), line.size() - 2 - prefix.size()));
}

}  // namespace

TEST(Stopwatch, MeasuresFromItsLastStart) {
  Stopwatch stopwatch;
  startAgo(stopwatch, 5000);
  EXPECT_GE(stopwatchElapsedMs(stopwatch), 5000);
  // The restart forgets the five seconds: what it measures lies within what the monotonic clock saw.
  const int64_t beforeNs = getMonotonicTimeNs();
  stopwatchStart(stopwatch);
  sleepMs(20);
  const int64_t elapsedNs = stopwatchElapsedNs(stopwatch);
  const int64_t afterNs = getMonotonicTimeNs();
  EXPECT_GE(elapsedNs, 15 * ms);
  // beforeNs is read before the restart, so the elapsed time cannot exceed what the monotonic
  // clock saw.
  EXPECT_LE(elapsedNs, afterNs - beforeNs);
  EXPECT_GE(stopwatchElapsedMs(stopwatch), elapsedNs / ms);
}

TEST(Stopwatch, TheAgentUptimeRunsFromLoadingOn) {
  Stopwatch& uptime = agentUptimeStopwatch();
  EXPECT_EQ(&uptime, &agentUptimeStopwatch());
  EXPECT_NE(uptime.start.load(), 0);
  EXPECT_LE(uptime.start.load(), getMonotonicTimeNs());
}

TEST(Stopwatch, CorrectingToALaterEtalonMovesTheStartBackByTheDiff) {
  Stopwatch stopwatch;
  startAgo(stopwatch, 100);
  const int64_t startBefore = stopwatch.start.load();
  LogCapture log;
  {
    // The inner scope releases the lock before the log is inspected.
    YCriticalSectionLock held(&ourLock(), "StopwatchTest:1");
    correctUptime(stopwatch, held, 60000);
  }
  const int64_t diff = loggedDiff(log, 60000);
  EXPECT_GT(diff, 50000);
  // The uptime is already at least 100 ms, so diff = 60000 - uptime is at most 59900.
  EXPECT_LE(diff, 59900);
  // The start moves back by exactly the logged diff, in nanoseconds.
  EXPECT_EQ(stopwatch.start.load(), startBefore - diff * ms);
  EXPECT_GE(stopwatchElapsedMs(stopwatch), 60000);
}

TEST(Stopwatch, CorrectingToAnEarlierEtalonLogsANegativeDiffAndChangesNothing) {
  Stopwatch stopwatch;
  startAgo(stopwatch, 3000);
  const int64_t startBefore = stopwatch.start.load();
  LogCapture log;
  YCriticalSectionLock held(&ourLock(), "StopwatchTest:2");
  correctUptime(stopwatch, held, 1000);
  const int64_t diff = loggedDiff(log, 1000);
  // The uptime is at least 3000 ms, so diff = 1000 - uptime is at most -2000.
  EXPECT_LE(diff, -2000);
  EXPECT_GT(diff, -10000);
  EXPECT_EQ(stopwatch.start.load(), startBefore);
}

// The Java side hands any long; the extremes must neither overflow nor wrap the uptime around.
TEST(Stopwatch, CorrectingToExtremeEtalonsKeepsTheUptimeInRange) {
  YCriticalSectionLock held(&ourLock(), "StopwatchTest:3");
  Stopwatch stopwatch;
  stopwatchStart(stopwatch);
  {
    LogCapture log;
    correctUptime(stopwatch, held, INT64_MAX);
    EXPECT_GT(loggedDiff(log, INT64_MAX), 0);
  }
  const int64_t corrected = stopwatchElapsedNs(stopwatch);
  // INT64_MAX ms cannot fit in nanoseconds; landing between an eighth and a half of the range
  // shows that neither overflow nor wraparound happened.
  EXPECT_GT(corrected, INT64_MAX / 8);
  EXPECT_LT(corrected, INT64_MAX / 2);
  {
    LogCapture log;
    correctUptime(stopwatch, held, INT64_MAX);
    EXPECT_GT(loggedDiff(log, INT64_MAX), 0);
    EXPECT_GE(stopwatchElapsedNs(stopwatch), corrected);
    EXPECT_LT(stopwatchElapsedNs(stopwatch), INT64_MAX / 2);
  }
  {
    LogCapture log;
    const int64_t startBefore = stopwatch.start.load();
    correctUptime(stopwatch, held, INT64_MIN);
    EXPECT_LT(loggedDiff(log, INT64_MIN), 0);
    EXPECT_EQ(stopwatch.start.load(), startBefore);
  }
}
