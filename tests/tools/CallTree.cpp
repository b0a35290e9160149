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

namespace {

void print(const calltree::Node& node, int64_t runningNs, int depth, bool& excluded) {
  if (node.runningNs() * 100 < runningNs) return;
  const std::string at = node.line > 0 ? ", called at line " + std::to_string(node.line) : "";
  excluded = excluded || node.excluded;
  std::printf("  %10lld%s %8lld %8lld %8lld  %*s%s%s\n", static_cast<long long>(node.calls), node.excluded ? "*" : " ",
              milliseconds(node.runningNs()), milliseconds(node.waitingNs), milliseconds(node.waiting ? 0 : node.ownNs),
              2 * depth, "", node.method.c_str(), at.c_str());
  for (const calltree::Node& child : node.children) print(child, runningNs, depth + 1, excluded);
}

}  // namespace

int main(int argc, char** argv) {
  return runTool(argc, argv, "SNAPSHOT", [](const std::vector<std::string>& arguments) {
    const snapshotfile::Snapshot snapshot = snapshotfile::readSnapshotFile(arguments[0]);
    const calltree::CallTree tree = calltree::readCallTree(profilemodel::ProfileModel(snapshot));
    if (tree.calls == 0) {
      std::printf("no traced calls in the snapshot (\"tracing\" records them)\n");
      return;
    }
    const int64_t runningNs = tree.totalNs - tree.waitingNs;
    std::printf("traced: %lld calls, %lld ms running, %lld ms waiting (sleep, wait, park, blocking I/O)\n",
                static_cast<long long>(tree.calls), milliseconds(runningNs), milliseconds(tree.waitingNs));
    std::printf("       calls  running  waiting      own  call tree, all threads merged (ms; paths under 1%% of the "
                "running time left out)\n");
    bool excluded = false;
    for (const calltree::Node& root : tree.roots) print(root, runningNs, 0, excluded);
    if (excluded) std::printf("  * the adaptive filter stopped tracing the method, whose calls are counted up to then\n");
  });
}
