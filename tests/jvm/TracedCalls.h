#pragma once

#include <cstdint>
#include <string>

#include "tests/support/SnapshotReader.h"
#include "tests/tools/CpuHotPaths.h"

// Which of a method's frames count: every one, or those whose caller is a given method.
enum class Caller {
  any,
  direct,  // the nearest enclosing method (line frames passed over) is the one named
  above,   // some enclosing method is the one named
};

// The calls that CPU tracing recorded for the method labelled `label` ("Class.method"), summed over those
// of its frames and threads that `caller` and `callerLabel` pick.
inline int64_t tracedCallsFrom(const snapshotfile::TablesRecord& tables, const std::string& label, Caller caller,
                               const std::string& callerLabel) {
  const profilemodel::ProfileModel model({&tables});
  const auto calledFrom = [&](const profilemodel::Frame& frame) {
    for (const profilemodel::Frame* up = model.frame(frame.parent); up != nullptr && up->method >= 0;
         up = model.frame(up->parent)) {
      if (model.isLineFrame(*up)) continue;
      if (model.methodLabel(up->method) == callerLabel) return true;
      if (caller == Caller::direct) return false;
    }
    return false;
  };
  int64_t calls = 0;
  for (const auto& [index, pair] : model.rows(profilemodel::threadFrameTable)) {
    const rowstream::Row* count = model.row(cpuhotpaths::cpuProfilingTable, index);
    const profilemodel::Frame* frame = model.frame(int32_t(pair.values[1]));
    if (count == nullptr || frame == nullptr || frame->method < 0) continue;
    if (model.methodLabel(frame->method) != label) continue;
    if (caller == Caller::any || calledFrom(*frame)) calls += count->values[1];
  }
  return calls;
}

// The calls that CPU tracing recorded for the method labelled `label`, summed over its frames and threads.
inline int64_t tracedCalls(const snapshotfile::TablesRecord& tables, const std::string& label) {
  return tracedCallsFrom(tables, label, Caller::any, "");
}
