#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/SnapshotReader.h"
#include "tests/tools/CallTree.h"
#include "tests/tools/ToolMain.h"

// Prints the call tree that CPU tracing recorded in a snapshot, all threads merged: each call path with
// its exact number of calls, its running time, the time it spent waiting (sleep, wait, park, blocking I/O)
// and its own running time. Paths under 1% of the running time are left out, so that threads that only
// waited (an idle pool's workers, the JDK's daemons) do not fill the tree; the header gives their time.
// Each line keeps within a terminal's width: a deep call's indentation and a long method's middle fold.

namespace {

constexpr size_t lineWidth = 120;

}  // namespace

int main(int argc, char** argv) {
  return runTool(argc, argv, "SNAPSHOT", [](const std::vector<std::string>& arguments) {
    const snapshotfile::Snapshot snapshot = snapshotfile::readSnapshotFile(arguments[0]);
    const calltree::CallTree tree = calltree::readCallTree(profilemodel::ProfileModel(snapshot));
    if (tree.calls == 0) {
      std::printf("no traced calls in the snapshot (\"tracing\" records them)\n");
      return;
    }
    std::printf("traced: %lld calls, %lld ms running, %lld ms waiting (sleep, wait, park, blocking I/O)\n",
                static_cast<long long>(tree.calls), milliseconds(tree.totalNs - tree.waitingNs),
                milliseconds(tree.waitingNs));
    std::printf("       calls  running  waiting      own  call tree, all threads merged (ms; paths under 1%% of the "
                "running time left out)\n");
    const calltree::TreeText text = calltree::treeText(tree, lineWidth);
    for (const std::string& line : text.lines) std::printf("%s\n", line.c_str());
    if (text.deep) std::printf("  [n] a call n levels deep, its indentation kept to %zu levels\n", calltree::foldedDepth);
    if (text.excluded) {
      std::printf("  * the adaptive filter stopped tracing the method, whose calls are counted up to then\n");
    }
  });
}
