#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/SnapshotReader.h"
#include "tests/tools/ProfileModel.h"
#include "tests/tools/ToolMain.h"

// The event tables of a snapshot's probes (the Class Loading probe, the build and test probes, ...), each
// cell as text: the header describes each table ("<name>\n<column count>\n" and a name line and a type
// line per column), and each "event" row holds its table's id, its key, its slot count and its slots, a
// 64-bit column taking two (low half first). Times are the seconds of the JVM's uptime, a thread column
// names the thread, a frame column the site (its method at its line and a caller), a text or class column
// its text.

namespace probeevents {

constexpr int32_t intColumn = 0, longColumn = 1, stringColumn = 2, masterKeyColumn = 3, classNameColumn = 4,
                  longValueColumn = 5;

struct Column {
  std::string name;
  int32_t type = intColumn;
};

struct Table {
  int32_t id = 0;
  std::string name;
  std::vector<Column> columns;
  std::vector<std::vector<std::string>> rows;  // in the order they were made (by key); a cell per column
};

namespace detail {

// The columns of a description; a description that does not keep its own count is a FormatError.
inline void readDescription(const std::string& description, Table& table) {
  std::vector<std::string> lines;
  std::istringstream in(description);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  const std::string what = "event table " + std::to_string(table.id);
  if (lines.size() < 2) throw rowstream::FormatError(what + " has no column count in its description");
  table.name = lines[0];
  const int32_t count = std::atoi(lines[1].c_str());
  if (count < 0 || lines.size() != 2 + 2 * size_t(count)) {
    throw rowstream::FormatError(what + " (\"" + table.name + "\") describes " + lines[1] + " columns in " +
                                 std::to_string(lines.size()) + " lines");
  }
  for (size_t i = 2; i < lines.size(); i += 2) table.columns.push_back({lines[i], std::atoi(lines[i + 1].c_str())});
}

inline std::string seconds(int64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", double(ns) / 1e9);
  return text;
}

inline bool isTime(const Column& column) { return column.name == "uptime_ns" || column.name == "uptime_ns.end"; }

inline std::string cell(const profilemodel::ProfileModel& model, const Column& column, int64_t value) {
  if (isTime(column)) return value > 0 ? seconds(value) : "-";
  if (column.name == "thread") return value > 0 ? model.threadNameBySequence(int32_t(value)) : "-";
  if (column.name == "frame") return value > 0 ? siteText(model.site(int32_t(value))) : "-";
  switch (column.type) {
    case stringColumn: return model.text(value);
    case classNameColumn: return profilemodel::classNameOfSignature(model.text(value));
    default: return std::to_string(value);
  }
}

}  // namespace detail

// The name a column is shown under, after what its cells hold: the time columns hold seconds, the frame
// column a site.
inline std::string heading(const Column& column) {
  if (detail::isTime(column)) return "uptime_s" + column.name.substr(std::string("uptime_ns").size());
  if (column.name == "frame") return "site";
  return column.name;
}

inline std::vector<Table> readProbeTables(const snapshotfile::Snapshot& snapshot, const profilemodel::ProfileModel& model) {
  std::vector<Table> tables;
  for (const auto& [id, description] : snapshot.header.eventTables) {
    Table table;
    table.id = id;
    detail::readDescription(description, table);
    std::vector<const rowstream::Row*> rows;
    for (const auto& [index, row] : model.rows(rowstream::eventTable)) {
      if (row.values.size() >= 3 && row.values[0] == id) rows.push_back(&row);
    }
    std::sort(rows.begin(), rows.end(), [](const rowstream::Row* a, const rowstream::Row* b) { return a->values[1] < b->values[1]; });
    for (const rowstream::Row* row : rows) {
      std::vector<std::string> cells;
      size_t slot = 3;
      for (const Column& column : table.columns) {
        const bool wide = column.type == longColumn || column.type == longValueColumn;
        if (slot + (wide ? 1 : 0) >= row->values.size()) {
          throw rowstream::FormatError("a row of \"" + table.name + "\" has " + std::to_string(row->values.size() - 3) +
                                       " slots, too few for its columns");
        }
        const int64_t value = wide ? int64_t(uint64_t(uint32_t(row->values[slot])) | uint64_t(uint32_t(row->values[slot + 1])) << 32)
                                   : row->values[slot];
        cells.push_back(detail::cell(model, column, value));
        slot += wide ? 2 : 1;
      }
      table.rows.push_back(std::move(cells));
    }
    tables.push_back(std::move(table));
  }
  return tables;
}

// The cells of a column by its name, row by row; empty when the table has no such column.
inline std::vector<std::string> columnOf(const Table& table, const std::string& name) {
  std::vector<std::string> cells;
  for (size_t c = 0; c < table.columns.size(); c++) {
    if (table.columns[c].name != name) continue;
    for (const std::vector<std::string>& row : table.rows) cells.push_back(row[c]);
  }
  return cells;
}

}  // namespace probeevents
