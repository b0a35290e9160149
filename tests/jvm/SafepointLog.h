#pragma once

#include <cstdint>
#include <regex>
#include <sstream>
#include <string>

// The pauses that a JVM run with -Xlog:safepoint=info logged between two marks of the program: its
// "ThreadDump" operations (Thread.getAllStackTraces()).

struct Pauses {
  int safepoints = 0;
  int redefinitions = 0;  // "RedefineClasses": a redefinition or a retransformation
  int64_t totalNs = 0;
};

// The pauses between the marks `from` and `from` + 1, counted from 0, of the -Xlog:safepoint output.
inline Pauses pausesBetweenMarks(const std::string& log, int from) {
  Pauses pauses;
  int marks = 0;
  const std::regex line("Safepoint \"([A-Za-z]+)\",.* Total: ([0-9]+) ns");
  std::istringstream lines(log);
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    if (!std::regex_search(text, match, line)) continue;
    if (match[1] == "ThreadDump") {
      marks++;
      continue;
    }
    if (marks != from + 1) continue;
    pauses.safepoints++;
    if (match[1] == "RedefineClasses") pauses.redefinitions++;
    pauses.totalNs += std::stoll(match[2]);
  }
  return pauses;
}
