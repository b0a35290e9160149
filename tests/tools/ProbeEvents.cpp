#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/SnapshotReader.h"
#include "tests/tools/ProbeEvents.h"
#include "tests/tools/ToolMain.h"

// Prints the event tables of a snapshot's probes: per table its name, its rows and, under its column
// names, each row's cells in columns, a long cell cut. Each column is headed by what it holds: times are
// seconds of the JVM's uptime ("uptime_s"), a row whose end time is "-" had not ended.

namespace {

constexpr size_t cellWidth = 60;

std::string cut(const std::string& text) {
  std::string oneLine = text;
  std::replace(oneLine.begin(), oneLine.end(), '\n', ' ');
  return oneLine.size() <= cellWidth ? oneLine : oneLine.substr(0, cellWidth - 3) + "...";
}

void print(const probeevents::Table& table) {
  std::printf("%s: %zu row%s\n", table.name.c_str(), table.rows.size(), table.rows.size() == 1 ? "" : "s");
  if (table.rows.empty()) return;
  std::vector<size_t> widths;
  for (const probeevents::Column& column : table.columns) widths.push_back(cut(probeevents::heading(column)).size());
  for (const std::vector<std::string>& row : table.rows) {
    for (size_t c = 0; c < row.size(); c++) widths[c] = std::max(widths[c], cut(row[c]).size());
  }
  const auto line = [&](const std::vector<std::string>& cells) {
    std::string text = " ";
    for (size_t c = 0; c < cells.size(); c++) {
      const std::string shown = cut(cells[c]);
      text += " " + shown + (c + 1 < cells.size() ? std::string(widths[c] - shown.size() + 1, ' ') : "");
    }
    std::printf("%s\n", text.c_str());
  };
  std::vector<std::string> names;
  for (const probeevents::Column& column : table.columns) names.push_back(probeevents::heading(column));
  line(names);
  for (const std::vector<std::string>& row : table.rows) line(row);
}

}  // namespace

int main(int argc, char** argv) {
  return runTool(argc, argv, "SNAPSHOT", [](const std::vector<std::string>& arguments) {
    const snapshotfile::Snapshot snapshot = snapshotfile::readSnapshotFile(arguments[0]);
    const std::vector<probeevents::Table> tables =
        probeevents::readProbeTables(snapshot, profilemodel::ProfileModel(snapshot));
    if (tables.empty()) {
      std::printf("no event tables in the snapshot (probes make them)\n");
      return;
    }
    size_t empty = 0;
    for (const probeevents::Table& table : tables) {
      if (table.rows.empty()) {
        empty++;
        continue;
      }
      print(table);
      std::printf("\n");
    }
    if (empty > 0) {
      std::string names;
      for (const probeevents::Table& table : tables) {
        if (table.rows.empty()) names += (names.empty() ? "" : ", ") + table.name;
      }
      std::printf("tables without rows: %s\n", names.c_str());
    }
  });
}
