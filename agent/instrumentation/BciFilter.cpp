#include "agent/instrumentation/BciFilter.h"

#include "agent/support/CommonUtils.h"
#include "agent/support/Log.h"

namespace {

// Generated or exported lists of methods may run to millions of lines.
constexpr int64_t BCI_FILTER_SIZE_LIMIT = 512 * 1024 * 1024;
// How many of its lines the log shows of a bci filter file: the count says the rest.
constexpr int32_t BCI_FILTER_LINES_LOGGED = 5;

// The number of lines and of the filters made of them, and the first few lines, in place of the file.
// Lines are counted as parseLines keeps them, without a copy of each.
void logBciFilterSummary(const YString& text, const FilterList& list) {
  YString first;
  int32_t lines = 0;
  for (int32_t start = 0; start < text.length;) {
    int32_t end = start;
    while (end < text.length && text.data[end] != '\n' && text.data[end] != '\r') end++;
    int32_t from = start;
    while (from < end && uint8_t(text.data[from]) >= 1 && uint8_t(text.data[from]) <= ' ') from++;  // as trim()
    if (from < end && text.data[from] != '#') {
      if (lines < BCI_FILTER_LINES_LOGGED) first.append(YString("\n  ") + text.substring(start, end).trim());
      lines++;
    }
    start = end + 1;
  }
  YString summary("bci_filter.txt specified: ");
  summary.appendLong(lines);
  summary.append(lines == 1 ? " line, " : " lines, ");
  summary.appendLong(list.filters.size);
  summary.append(list.filters.size == 1 ? " filter" : " filters");
  summary.append(first);
  if (lines > BCI_FILTER_LINES_LOGGED) summary.append("\n  ...");
  logMessage(summary);
}

FilterList*& bciFilter() {
  static FilterList* filter = nullptr;
  return filter;
}

}  // namespace

const FilterList& bciFilterList() {
  static const FilterList empty{YString()};
  const FilterList* filter = bciFilter();
  return filter != nullptr ? *filter : empty;
}

void loadBciFilter() {
  const YString filter = readSettingsFile(YString(), "bci_filter.txt", "", BCI_FILTER_SIZE_LIMIT);
  // Loaded once at start-up, before the first class is instrumented; a second load replaces the list.
  delete bciFilter();
  bciFilter() = new FilterList(filter);
  if (filter.length > 0) logBciFilterSummary(filter, *bciFilter());
}
