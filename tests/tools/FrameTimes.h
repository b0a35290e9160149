#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "tests/tools/ProfileModel.h"

// Each thread's CPU time per frame as the readers take it: a "cpu_profiling" row holds the inclusive time
// and the calls of one (thread, frame) pair. A frame's time is raised to the sum of its children's in that
// thread where it is smaller: tracing stops timing a method that the adaptive filter excludes while the
// traced calls below it go on, so such a frame may hold 0 ms above callees that ran for minutes; read as
// recorded, it would hide their time and leave it to its caller as the caller's own.

namespace frametimes {

constexpr int32_t cpuProfilingTable = 5;

struct FrameTime {
  int64_t ns = 0;
  int64_t calls = 0;
};

// By thread number, then by frame.
using ThreadFrameTimes = std::map<int32_t, std::unordered_map<int32_t, FrameTime>>;

inline ThreadFrameTimes timesByThread(const profilemodel::ProfileModel& model) {
  ThreadFrameTimes times;
  for (const auto& [index, pair] : model.rows(profilemodel::threadFrameTable)) {
    const rowstream::Row* row = model.row(cpuProfilingTable, index);
    if (row == nullptr) continue;
    const int32_t frame = int32_t(pair.values[1]);
    if (model.frame(frame) == nullptr) {
      throw rowstream::FormatError("thread_frame " + std::to_string(index) + " names a missing frame");
    }
    FrameTime& time = times[int32_t(pair.values[0])][frame];
    time.ns += row->values[0];
    time.calls += row->values.size() > 1 ? row->values[1] : 0;
  }
  // Children before their parents: by decreasing depth, each depth found once for all threads.
  std::unordered_map<int32_t, size_t> depths;
  const auto depthOf = [&](int32_t frame) {
    std::vector<int32_t> unknown;
    size_t depth = 0;
    for (int32_t id = frame;;) {
      const auto known = depths.find(id);
      if (known != depths.end()) {
        depth = known->second;
        break;
      }
      const profilemodel::Frame* record = model.frame(id);
      if (record == nullptr || record->method < 0) break;
      if (unknown.size() > model.frames.size()) {
        throw rowstream::FormatError("frame " + std::to_string(frame) + " has a cycle among its parents");
      }
      unknown.push_back(id);
      id = record->parent;
    }
    for (size_t i = unknown.size(); i-- > 0;) depths[unknown[i]] = ++depth;
    return depths.count(frame) != 0 ? depths[frame] : 0;
  };
  for (auto& [thread, byFrame] : times) {
    std::vector<std::pair<size_t, int32_t>> order;
    for (const auto& [frame, time] : byFrame) order.emplace_back(depthOf(frame), frame);
    std::sort(order.rbegin(), order.rend());
    std::unordered_map<int32_t, int64_t> childrenNs;
    for (const auto& [depth, frame] : order) {
      FrameTime& time = byFrame.at(frame);
      time.ns = std::max(time.ns, childrenNs[frame]);
      const int32_t parent = model.frames.at(frame).parent;
      if (byFrame.count(parent) != 0) childrenNs[parent] += time.ns;
    }
  }
  return times;
}

}  // namespace frametimes
