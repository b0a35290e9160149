#pragma once

#include <cstdint>
#include <string>

#include "tests/support/SnapshotReader.h"
#include "tests/tools/CpuHotPaths.h"

// The calls that CPU tracing recorded for the method labelled `label` ("Class.method"), summed over its
// frames and threads.
inline int64_t tracedCalls(const snapshotfile::TablesRecord& tables, const std::string& label) {
  const profilemodel::ProfileModel model({&tables});
  int64_t calls = 0;
  for (const auto& [index, pair] : model.rows(profilemodel::threadFrameTable)) {
    const rowstream::Row* count = model.row(cpuhotpaths::cpuProfilingTable, index);
    const profilemodel::Frame* frame = model.frame(int32_t(pair.values[1]));
    if (count == nullptr || frame == nullptr || frame->method < 0) continue;
    if (model.methodLabel(frame->method) == label) calls += count->values[1];
  }
  return calls;
}
