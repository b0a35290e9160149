#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/JvmLauncher.h"
#include "tests/support/SnapshotReader.h"

// A way for a program to leave while its threads are busy (tests/jvm/programs/Leaving.java) and the
// exit code the run must end with: the program's own, whatever the agent did on the way out.
struct LeavingWay {
  const char* name;
  int exitCode;
};

// The ways, in order: System.exit on the main thread or another one, the end of main, an exception out
// of main, SIGTERM, and Runtime.halt, which runs no shutdown hook.
inline constexpr LeavingWay leavingWays[] = {{"exit", 3},  {"exitFromThread", 3}, {"return", 0},
                                             {"throw", 1}, {"sigterm", 143},      {"halt", 4}};

// Run i leaves the i-th way, round the six.
inline LeavingWay leavingWay(int run) { return leavingWays[run % 6]; }

// How many runs an exit test makes: `shortForm` in the default test set, the number in
// TALLYSCOPE_EXIT_RUNS when it is set (scripts/exit-runs.sh sets it for the full form).
inline int exitRunCount(int shortForm) {
  const char* given = std::getenv("TALLYSCOPE_EXIT_RUNS");
  const int runs = given != nullptr ? std::atoi(given) : 0;
  return runs > 0 ? runs : shortForm;
}

// How long one run may take before it counts as hung, its stacks then at the end of its output: a run
// takes a few seconds, on a loaded machine too.
inline constexpr std::chrono::seconds exitRunTimeLimit{120};

// When a test's short form starts no more runs: a loaded machine makes fewer of them rather than reach
// CTest's time limit, with the runs already started (each within exitRunTimeLimit) still to finish. The
// long form (TALLYSCOPE_EXIT_RUNS) makes every run it asks for.
inline std::chrono::steady_clock::time_point exitRunDeadline(std::chrono::seconds budget = std::chrono::seconds{240}) {
  if (std::getenv("TALLYSCOPE_EXIT_RUNS") != nullptr) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::now() + budget;
}

// The runs started whatever the deadline: each way of leaving twice.
inline constexpr int exitRunMinimum = 2 * std::size(leavingWays);

// Many runs of a program that leaves while its threads are busy under the agent, `parallel` at a time:
// run i leaves by leavingWay(i) and must say "leaving" with no exception in a thread of the program before
// it (one after it the exit explains), end with that way's exit code without a fatal error report of the
// JVM, and leave exactly one snapshot in its directory, and that snapshot must parse; the directory of a
// clean run is removed.
// `run(i, dir)` starts run i with its snapshot directory and exitRunTimeLimit. Past `deadline` no run
// starts beyond the first exitRunMinimum. The answer holds one text per run made, in the order of i:
// empty for a clean run, else what went wrong (for a hung run, its output names its command and ends
// with its stacks). How many of the runs asked for were made is printed.
inline std::vector<std::string> exitRunFailures(int runs, int parallel,
                                                const std::function<ProgramRun(int, const std::filesystem::path&)>& run,
                                                const std::filesystem::path& snapshotDirs,
                                                std::chrono::steady_clock::time_point deadline) {
  namespace fs = std::filesystem;
  std::mutex taking;
  int next = 0;
  // The next run to make, or -1: runs are taken in order, so the runs made are the first ones.
  const auto take = [&] {
    std::lock_guard<std::mutex> lock(taking);
    if (next >= runs || (next >= exitRunMinimum && std::chrono::steady_clock::now() >= deadline)) return -1;
    return next++;
  };
  std::vector<std::string> failures(static_cast<size_t>(runs));
  std::vector<std::thread> pool;
  for (int w = 0; w < parallel; w++) {
    pool.emplace_back([&] {
      for (int i = take(); i >= 0; i = take()) {
        const fs::path dir = snapshotDirs / std::to_string(i);
        const ProgramRun finished = run(i, dir);
        std::string& failure = failures[size_t(i)];
        // The JVM names its report file "hs_err_pid<pid>.log" in what it prints about a crash.
        const size_t leaving = finished.output.find("leaving");
        if (finished.exitCode != leavingWay(i).exitCode || leaving == std::string::npos ||
            finished.output.substr(0, leaving).find("Exception") != std::string::npos ||
            finished.output.find("hs_err_pid") != std::string::npos) {
          failure = std::string(leavingWay(i).name) + ": exit code " + std::to_string(finished.exitCode) + ":\n" +
                    finished.output;
          continue;
        }
        std::vector<fs::path> files;
        if (fs::exists(dir)) {
          for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
        }
        if (files.size() != 1) {
          failure = std::to_string(files.size()) + " snapshots";
          continue;
        }
        try {
          snapshotfile::readSnapshotFile(files[0].string());
        } catch (const std::exception& error) {
          failure = error.what();
        }
        // A memory snapshot can take hundreds of megabytes: a long form would fill the disk.
        if (failure.empty()) fs::remove_all(dir);
      }
    });
  }
  for (std::thread& worker : pool) worker.join();
  failures.resize(size_t(next));
  std::printf("%d of %d exit runs made within the time budget\n", next, runs);
  return failures;
}
