#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/SnapshotReader.h"
#include "tests/tools/CpuHotPaths.h"
#include "tests/tools/ToolMain.h"

// Prints where a snapshot's CPU time went: the hottest call paths, the methods and the threads that used
// most of it while running, each with its time and share of the running time, and apart from them the time
// threads spent waiting (sleep, wait, park, blocking I/O) and where. Shares under 0.1% are left out; a path
// longer than a terminal line has its middle folded.

namespace {

constexpr size_t pathWidth = 100;

void printTime(int64_t ns, int64_t totalNs, const std::string& what) {
  if (ns * 1000 < totalNs) return;
  std::printf("  %7lld ms %5.1f%%  %s\n", static_cast<long long>(ns / 1000000), 100.0 * double(ns) / double(totalNs),
              what.c_str());
}

const char* plural(size_t count) { return count == 1 ? "" : "s"; }

}  // namespace

int main(int argc, char** argv) {
  return runTool(argc, argv, "SNAPSHOT", [](const std::vector<std::string>& arguments) {
    const snapshotfile::Snapshot snapshot = snapshotfile::readSnapshotFile(arguments[0]);
    const cpuhotpaths::CpuProfile profile = cpuhotpaths::readCpuProfile(profilemodel::ProfileModel(snapshot));
    if (profile.totalNs == 0 && profile.waitingNs == 0) {
      std::printf("no CPU time in the snapshot (\"sampling\" records it)\n");
      return;
    }
    std::printf("%s: %lld ms in %zu thread%s\n", profile.traced ? "traced running time (wall clock)" : "sampled CPU time",
                static_cast<long long>(profile.totalNs / 1000000), profile.sampledThreadCount,
                plural(profile.sampledThreadCount));
    // Sampling charges a parked or waiting thread the little CPU it used: no waiting worth a line.
    const bool waited = milliseconds(profile.waitingNs) > 0;
    if (waited) {
      std::printf("waiting (sleep, wait, park, blocking I/O): %lld ms, kept apart below", milliseconds(profile.waitingNs));
      if (profile.idleThreadCount > 0) {
        std::printf("; %zu thread%s did nothing else", profile.idleThreadCount, plural(profile.idleThreadCount));
      }
      std::printf("\n");
    }
    std::printf("hottest call paths by own time (outermost frame first, each at its line):\n");
    for (const cpuhotpaths::HotPath& path : profile.paths) {
      printTime(path.ownNs, profile.totalNs, cpuhotpaths::foldedPath(path.frames, pathWidth));
    }
    std::printf("methods by own time:\n");
    for (const cpuhotpaths::NamedTime& method : profile.methods) printTime(method.ns, profile.totalNs, method.name);
    std::printf("threads by running time:\n");
    for (const cpuhotpaths::NamedTime& thread : profile.threads) printTime(thread.ns, profile.totalNs, thread.name);
    if (waited && !profile.waits.empty()) {
      std::printf("waiting, where (waiting method at its line < its caller; share of the waiting time):\n");
      for (const cpuhotpaths::NamedTime& wait : profile.waits) printTime(wait.ns, profile.waitingNs, wait.name);
    }
  });
}
