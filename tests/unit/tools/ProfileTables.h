#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "agent/db/CodePointKey.h"
#include "tests/support/SnapshotReader.h"
#include "tests/tools/ProfileModel.h"

// A snapshot's tables made row by row for the readers' tests: strings, methods, threads and frames by
// name, and the times that tracing or sampling leaves on a (thread, frame) pair.
class ProfileTables {
 public:
  static constexpr int32_t cpuProfilingTable = 5;
  static constexpr int32_t monitorTable = 4;
  static constexpr int32_t nativeFlag = 0x800;

  snapshotfile::TablesRecord record;

  ProfileTables() { rows(profilemodel::frameTable).push_back(row(0, {-1, 0, -1, -1})); }

  int32_t text(const std::string& value) {
    const auto found = texts.find(value);
    if (found != texts.end()) return found->second;
    const int32_t id = int32_t(texts.size()) + 1;
    texts.emplace(value, id);
    rows(profilemodel::stringTable).push_back({id, 1, {}, value, {}});
    return id;
  }

  // "pkg.Class", "name", "(int)": the method's id.
  int32_t method(const std::string& className, const std::string& name, const std::string& parameters = "()",
                 int32_t flags = 0) {
    const int32_t id = nextMethod++;
    rows(profilemodel::methodTable).push_back(row(id, {text(name), text(parameters), text(className), text("void"), 0, flags}));
    return id;
  }

  // A frame of `method` below `parent` (0 the root), called from the parent's `line`.
  int32_t frame(int32_t parent, int32_t method, int32_t line = 0) {
    const int32_t id = nextFrame++;
    rows(profilemodel::frameTable).push_back(row(id, {parent, codePointKeyWithoutRow(method, line), -1, -1}));
    return id;
  }

  // The frames of the methods, each called by the one before it from line 10, the first below the root.
  std::vector<int32_t> stack(const std::vector<int32_t>& methods) {
    std::vector<int32_t> frames;
    for (const int32_t method : methods) frames.push_back(frame(frames.empty() ? 0 : frames.back(), method, frames.empty() ? 0 : 10));
    return frames;
  }

  int32_t thread(const std::string& name) {
    const int32_t number = nextThread++;
    rows(profilemodel::threadTable).push_back(row(number, {text(name), 0, number, number, 100 + number, 0, 0, 0}));
    return number;
  }

  // Time and calls on each frame of the stack, the innermost's own time `ns` added to every frame of it,
  // as both tracing and sampling leave them: inclusive times.
  void charge(int32_t thread, const std::vector<int32_t>& stack, int64_t ns, int64_t calls = 0) {
    for (const int32_t frame : stack) {
      rowstream::Row& time = pair(thread, frame);
      time.values[0] += ns;
      time.values[1] += calls;
    }
  }

  // A "monitor" row: the waiter (its sequence number) waited `count` times for `ns` at the frame, on a
  // monitor of the class, while `owner` held it (the waiter itself for Object.wait).
  void monitor(int32_t waiter, int32_t frame, int32_t owner, const std::string& classSignature, int64_t ns, int64_t count) {
    auto& monitors = rows(monitorTable);
    monitors.push_back(row(int32_t(monitors.size()) + 1, {waiter, frame, owner, text(classSignature), ns, count}));
  }

  std::vector<rowstream::Row>& rows(int32_t table) { return record.tables[table]; }

 private:
  std::map<std::string, int32_t> texts;
  std::map<std::pair<int32_t, int32_t>, size_t> pairs;  // (thread, frame) to the position of its time row
  int32_t nextMethod = 1;
  int32_t nextFrame = 1;
  int32_t nextThread = 1;

  static rowstream::Row row(int32_t index, std::vector<int64_t> values) { return {index, 1, std::move(values), {}, {}}; }

  rowstream::Row& pair(int32_t thread, int32_t frame) {
    const auto found = pairs.find({thread, frame});
    if (found != pairs.end()) return rows(cpuProfilingTable)[found->second];
    const int32_t index = int32_t(pairs.size()) + 1;
    rows(profilemodel::threadFrameTable).push_back(row(index, {thread, frame}));
    rows(cpuProfilingTable).push_back(row(index, {0, 0}));
    pairs.emplace(std::make_pair(thread, frame), rows(cpuProfilingTable).size() - 1);
    return rows(cpuProfilingTable).back();
  }
};
