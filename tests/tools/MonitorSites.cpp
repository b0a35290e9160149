#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tests/support/SnapshotReader.h"
#include "tests/tools/MonitorSites.h"
#include "tests/tools/ToolMain.h"

// Prints where a snapshot's recorded monitor waits happened: the sites with the most waiting time, each
// with its monitor class, whether threads were blocked on a contended enter or waited in Object.wait, the
// waits and their time, and the threads that held the monitor meanwhile. The JDK's own threads waiting for
// work (the cleaner, a Timer's thread) are kept apart below, so that they never rank above the program.

namespace {

std::string names(const std::set<std::string>& threads) {
  std::string text;
  for (const std::string& thread : threads) text += (text.empty() ? "" : ", ") + thread;
  return text.empty() ? "-" : text;
}

}  // namespace

int main(int argc, char** argv) {
  return runTool(argc, argv, "SNAPSHOT", [](const std::vector<std::string>& arguments) {
    const monitorsites::Monitors monitors =
        monitorsites::readMonitors(profilemodel::ProfileModel(snapshotfile::readSnapshotFile(arguments[0])));
    if (monitors.count == 0) {
      std::printf("no monitor waits in the snapshot (\"monitors\" records them)\n");
      return;
    }
    std::printf("monitor waits: %lld, %lld ms", static_cast<long long>(monitors.count), milliseconds(monitors.ns));
    if (monitors.idleCount > 0) {
      std::printf("; of them the JDK's idle threads waiting for work: %lld, %lld ms, kept apart below",
                  static_cast<long long>(monitors.idleCount), milliseconds(monitors.idleNs));
    }
    std::printf("\n");
    const auto print = [](const std::vector<monitorsites::Site>& sites) {
      std::printf("   waits  waited ms  monitor class     kind     where (waiting method at its line < its caller); "
                  "held by\n");
      constexpr size_t shown = 10;
      for (size_t i = 0; i < sites.size() && i < shown; i++) {
        const monitorsites::Site& site = sites[i];
        std::printf("  %6lld %10lld  %-16s  %-7s  %s; %s\n", static_cast<long long>(site.count), milliseconds(site.ns),
                    site.className.c_str(), site.waited ? "wait" : "blocked", siteText(site.where).c_str(),
                    site.waited ? "(the waiter)" : names(site.owners).c_str());
      }
    };
    if (!monitors.sites.empty()) print(monitors.sites);
    if (!monitors.idleSites.empty()) {
      std::printf("the JDK's idle threads, waiting for work:\n");
      print(monitors.idleSites);
    }
  });
}
