#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/SnapshotReader.h"
#include "tests/tools/BiggestObjects.h"
#include "tests/tools/HeapDominators.h"
#include "tests/tools/HeapGraph.h"
#include "tests/tools/ToolMain.h"

// Prints the biggest objects of a memory snapshot's heap by retained size: the tops of the dominator tree,
// each with the biggest objects it keeps alive. The dominators are computed here, by the agent's own
// dominator code, from the heap graph of the snapshot alone.

namespace {

void print(const biggestobjects::Entry& entry, int depth) {
  std::printf("  %10s %10s  %*s%s (%s)\n", byteSize(int64_t(entry.retained)).c_str(),
              byteSize(int64_t(entry.shallow)).c_str(), 2 * depth, "", entry.label.c_str(), entry.heldBy.c_str());
  for (const biggestobjects::Entry& dominated : entry.dominated) print(dominated, depth + 1);
}

}  // namespace

int main(int argc, char** argv) {
  return runTool(argc, argv, "SNAPSHOT", [](const std::vector<std::string>& arguments) {
    const snapshotfile::Snapshot snapshot = snapshotfile::readSnapshotFile(arguments[0]);
    const heapgraph::HeapGraph graph(snapshot);
    const heapdominators::Dominators dominators = heapdominators::computeDominators(graph);
    const biggestobjects::Heap heap =
        biggestobjects::readBiggestObjects(graph, dominators.dominators, dominators.reachedBits);
    std::printf("reachable heap: %d objects, %s (of %d objects, %zu roots)\n", heap.reachedCount,
                byteSize(int64_t(heap.reachedBytes)).c_str(), graph.count(), graph.roots.size());
    std::printf("    retained    shallow  object (held by)\n");
    for (const biggestobjects::Entry& entry : heap.biggest) print(entry, 0);
  });
}
