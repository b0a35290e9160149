#pragma once

#include <atomic>
#include <cstdint>

// A warning that can come once per event, such as a traced exit that does not match its thread's
// stack. The first occurrences are logged in full; the later ones are only counted, with a line at
// every power of ten that says how many there were, so that a program that meets the case on every
// call does not fill the log.
class RepeatedWarning {
 public:
  // `prefix` starts the counting lines, as the full lines start with it.
  explicit RepeatedWarning(const char* prefix) : prefix(prefix) {}

  // Counts one occurrence; true when the caller is to log it in full.
  bool count();

 private:
  static constexpr int64_t loggedInFull = 10;
  const char* const prefix;
  std::atomic<int64_t> occurrences{0};
};
