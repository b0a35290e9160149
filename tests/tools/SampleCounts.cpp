#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/support/SnapshotReader.h"
#include "tests/tools/ProfileModel.h"
#include "tests/tools/ToolMain.h"

// Prints how often CPU sampling found each thread, one line per thread with charged time: its name, the
// number of its stacks that end at a line (a sample ends at the line its leaf stood at, so a thread whose
// samples land on ever new paths has one such frame per sample) and the time charged to it in ms. A
// benchmark divides the count by the thread's lifetime to see the period it was sampled at.

namespace {

constexpr int32_t cpuProfilingTable = 5;

struct ThreadSamples {
  int64_t lineEnds = 0;
  int64_t chargedNs = 0;
};

}  // namespace

int main(int argc, char** argv) {
  return runTool(argc, argv, "SNAPSHOT", [](const std::vector<std::string>& arguments) {
    const snapshotfile::Snapshot snapshot = snapshotfile::readSnapshotFile(arguments[0]);
    const profilemodel::ProfileModel model(snapshot);
    std::map<int32_t, ThreadSamples> byThread;
    for (const auto& [index, pair] : model.rows(profilemodel::threadFrameTable)) {
      const rowstream::Row* time = model.row(cpuProfilingTable, index);
      const profilemodel::Frame* frame = model.frame(int32_t(pair.values[1]));
      if (time == nullptr || frame == nullptr) continue;
      ThreadSamples& samples = byThread[int32_t(pair.values[0])];
      if (model.isLineFrame(*frame)) samples.lineEnds++;
      if (frame->parent == 0) samples.chargedNs += time->values[0];
    }
    for (const auto& [thread, samples] : byThread) {
      std::printf("%s\t%lld\t%lld\n", model.threadName(thread).c_str(), static_cast<long long>(samples.lineEnds),
                  static_cast<long long>(samples.chargedNs / 1000000));
    }
  });
}
