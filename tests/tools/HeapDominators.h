#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/heap/DominatorDriver.h"
#include "agent/heap/NewDominatorSupport.h"
#include "agent/heap/ObjectStorage.h"
#include "agent/heap/ReferenceSearches.h"
#include "agent/support/BZPRuntimeException.h"
#include "agent/support/Log.h"
#include "agent/support/YString.h"
#include "tests/support/TempDir.h"
#include "tests/tools/HeapGraph.h"

// The immediate dominators of a heap graph and the objects its roots reach, computed in this process by
// the agent's own code as the host's request computes them (tests/jvm/host/DominatorRequests.java): the
// graph in an object storage, the reached objects marked from the roots, their input graph file written,
// the dominators computed from it and read back. The files live in a temporary directory of their own.

namespace heapdominators {

struct Dominators {
  std::vector<int32_t> dominators;   // of every object, 0 to the count, as the host's getDominatorImpl gives them
  std::vector<int32_t> reachedBits;  // bit (o & 31) of word o >> 5 for each object the roots reach
};

namespace detail {

// The agent's log lines would go to the standard error stream: a reader prints only its own.
inline void discardLogEntry(const YString&) {}

struct QuietLog {
  QuietLog() : previous(setLogSink(discardLogEntry)) {}
  ~QuietLog() { setLogSink(previous); }
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;
  LogSink previous;
};

inline Dominators compute(const heapgraph::HeapGraph& graph) {
  const int32_t count = graph.count();
  if (!ObjectStorage::isValidCount(count)) throw rowstream::FormatError("no heap in the snapshot (a memory snapshot has one)");
  if (graph.roots.empty()) throw rowstream::FormatError("the heap has no roots");
  ObjectStorage storage(count);
  for (int32_t object = 1; object <= count; object++) {
    const std::vector<int32_t>& refs = graph.objects[size_t(object)].refs;
    if (refs.empty()) continue;
    storage.references.allocate(object, int32_t(refs.size()));
    for (size_t j = 0; j < refs.size(); j++) {
      if (refs[j] != 0) storage.references.setRef(object, refs[j], int32_t(j));
    }
  }
  Dominators result;
  result.reachedBits.assign(size_t(count) / 32 + 1, 0);
  findReachable(storage.references, graph.roots.data(), int32_t(graph.roots.size()),
                ObjectMarks{result.reachedBits.data(), int32_t(result.reachedBits.size())});
  const ObjectSet reached{result.reachedBits.data(), int32_t(result.reachedBits.size())};

  const TempDir files;
  const YString input(files.pathOf("heap.dgi").c_str());
  const YString output(files.pathOf("heap.idom").c_str());
  const int32_t n = NewDominatorSupport::createInput(input, storage, reached, graph.roots.data(), int32_t(graph.roots.size()));
  if (n < 0) throw std::runtime_error("cannot write the dominator input in " + files.path());
  const int32_t code = ::computeDominators(input, output, YString("snca"), YString(files.path().c_str()));
  if (code != 0) throw std::runtime_error("the dominator computation answered " + std::to_string(code));
  if (!NewDominatorSupport::read(output, storage, reached, n)) {
    throw std::runtime_error("cannot read the computed dominators back");
  }
  result.dominators.resize(size_t(count) + 1);
  for (int32_t object = 0; object <= count; object++) result.dominators[size_t(object)] = storage.immediateDominators[object];
  return result;
}

}  // namespace detail

// A broken invariant of the agent's code, or exhausted memory, is a runtime_error here.
inline Dominators computeDominators(const heapgraph::HeapGraph& graph) {
  const detail::QuietLog quiet;
  try {
    return detail::compute(graph);
  } catch (const BZPRuntimeException&) {
    throw std::runtime_error("the dominator computation failed");
  } catch (const std::bad_alloc&) {
    throw std::runtime_error("out of memory for the dominator computation");
  }
}

}  // namespace heapdominators
