#include "agent/support/RepeatedWarning.h"

#include "agent/support/Log.h"
#include "agent/support/YString.h"

bool RepeatedWarning::count() {
  const int64_t n = occurrences.fetch_add(1) + 1;
  // The first ten occurrences go through; from there on a line is logged only at 100, 1000 and so
  // on.
  if (n <= loggedInFull) return true;
  int64_t power = loggedInFull;
  while (power < n && power <= INT64_MAX / 10) power *= 10;
  if (power == n) {
    YString message(prefix);
    message.append("repeated ");
    message.appendLong(n);
    message.append(" times, not logged since the ");
    message.appendLong(loggedInFull);
    message.append("th");
    logMessage(message);
  }
  return false;
}
