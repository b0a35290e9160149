#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tests/support/SnapshotReader.h"
#include "tests/tools/FrameTimes.h"
#include "tests/tools/ProfileModel.h"
#include "tests/tools/ToolMain.h"
#include "tests/tools/WaitingMethods.h"

// Where a snapshot's CPU time went: the call paths, methods and threads that used most of it, with the time
// spent waiting (in a sleep, a wait, a park or blocking I/O: see WaitingMethods.h) kept apart from the
// time spent running. A frame's own time is its time (see FrameTimes.h) less its children's. A path ends at
// the line its leaf was sampled at.

namespace cpuhotpaths {

using frametimes::cpuProfilingTable;

struct HotPath {
  std::vector<std::string> frames;  // "class.method:line", outermost first
  int64_t ownNs = 0;
};

struct NamedTime {
  std::string name;
  int64_t ns = 0;
};

struct Limits {
  size_t paths = 10;
  size_t methods = 10;
  size_t threads = 5;
  size_t waits = 5;
};

// Each list is sorted by decreasing time, holds only entries with time, and is cut at its limit. Paths,
// methods and threads count running time only.
struct CpuProfile {
  int64_t totalNs = 0;            // every thread's running time
  int64_t waitingNs = 0;          // every thread's time in waiting methods
  size_t sampledThreadCount = 0;  // threads with running time, also those past the limit
  size_t idleThreadCount = 0;     // threads with time, all of it waiting
  bool traced = false;            // tracing counted calls: the times are its wall times, not sampled CPU time
  std::vector<HotPath> paths;
  std::vector<NamedTime> methods;  // by own time
  std::vector<NamedTime> threads;  // by running time
  std::vector<NamedTime> waits;    // where threads waited: the waiting method at its line and its caller
};

namespace detail {

// Each thread's own time per frame: the frame's time less its children's in that thread.
inline std::map<int32_t, std::unordered_map<int32_t, int64_t>> ownTimesByThread(const profilemodel::ProfileModel& model) {
  std::map<int32_t, std::unordered_map<int32_t, int64_t>> times;  // by thread number
  for (const auto& [thread, byFrame] : frametimes::timesByThread(model)) {
    std::unordered_map<int32_t, int64_t>& own = times[thread];
    for (const auto& [id, time] : byFrame) own[id] += time.ns;
    for (const auto& [id, time] : byFrame) {
      const profilemodel::Frame& frame = model.frames.at(id);
      if (frame.method >= 0 && model.frame(frame.parent) != nullptr) own[frame.parent] -= time.ns;
    }
    for (auto& [id, ns] : own) ns = std::max<int64_t>(ns, 0);
  }
  return times;
}

template <class Key>
std::vector<std::pair<Key, int64_t>> topByTime(const std::unordered_map<Key, int64_t>& times, size_t limit) {
  std::vector<std::pair<Key, int64_t>> ranked;
  for (const auto& entry : times) {
    if (entry.second > 0) ranked.push_back(entry);
  }
  std::sort(ranked.begin(), ranked.end(),
            [](const auto& a, const auto& b) { return std::tie(b.second, a.first) < std::tie(a.second, b.first); });
  if (ranked.size() > limit) ranked.resize(limit);
  return ranked;
}

}  // namespace detail

inline CpuProfile readCpuProfile(const profilemodel::ProfileModel& model, const Limits& limits = {}) {
  CpuProfile profile;
  for (const auto& [index, row] : model.rows(cpuProfilingTable)) {
    if (row.values.size() > 1 && row.values[1] > 0) profile.traced = true;  // sampling never counts calls
  }
  std::unordered_map<int32_t, int64_t> running;  // own time by frame, all threads merged
  std::unordered_map<int32_t, int64_t> byMethod;
  std::unordered_map<std::string, int64_t> bySite;
  std::unordered_map<int32_t, int64_t> threads;
  for (const auto& [thread, own] : detail::ownTimesByThread(model)) {
    int64_t threadRunning = 0;
    int64_t threadWaiting = 0;
    for (const auto& [id, ns] : own) {
      const profilemodel::Frame& frame = model.frames.at(id);
      if (waitingmethods::isWaitingFrame(model, frame)) {
        threadWaiting += ns;
        if (ns > 0) bySite[siteText(model.site(id))] += ns;
        continue;
      }
      threadRunning += ns;
      running[id] += ns;
      if (frame.method >= 0) byMethod[model.ownerMethod(frame)] += ns;
    }
    profile.totalNs += threadRunning;
    profile.waitingNs += threadWaiting;
    profile.sampledThreadCount += threadRunning > 0 ? 1 : 0;
    profile.idleThreadCount += threadRunning == 0 && threadWaiting > 0 ? 1 : 0;
    threads[thread] = threadRunning;
  }
  for (const auto& [id, ns] : detail::topByTime(running, limits.paths)) profile.paths.push_back({model.path(id), ns});
  for (const auto& [method, ns] : detail::topByTime(byMethod, limits.methods)) {
    profile.methods.push_back({model.methodLabel(method), ns});
  }
  for (const auto& [number, ns] : detail::topByTime(threads, limits.threads)) {
    profile.threads.push_back({model.threadName(number), ns});
  }
  for (const auto& [site, ns] : detail::topByTime(bySite, limits.waits)) profile.waits.push_back({site, ns});
  return profile;
}

inline CpuProfile readCpuProfile(const snapshotfile::TablesRecord& tables, const Limits& limits = {}) {
  return readCpuProfile(profilemodel::ProfileModel({&tables}), limits);
}

// A path on one line of at most `width` characters where it can be: the outermost frame, then as many of
// the innermost frames as fit, the frames between folded into "... <n> frames ...".
inline std::string foldedPath(const std::vector<std::string>& frames, size_t width) {
  const auto joined = [&](size_t from, size_t to) {
    std::string text;
    for (size_t i = from; i < to; i++) text += (text.empty() ? "" : " > ") + frames[i];
    return text;
  };
  std::string whole = joined(0, frames.size());
  if (whole.size() <= width || frames.size() < 3) return whole;
  size_t innermost = frames.size() - 1;  // the first of the innermost frames kept
  const auto folded = [&](size_t from) {
    return frames[0] + " > ... " + std::to_string(from - 1) + (from == 2 ? " frame" : " frames") + " ... > " +
           joined(from, frames.size());
  };
  while (innermost > 2 && folded(innermost - 1).size() <= width) innermost--;
  return folded(innermost);
}

}  // namespace cpuhotpaths
