#include "agent/classfile/Filter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "agent/classfile/SignatureUtil.h"
#include "agent/support/CommonUtils.h"
#include "agent/support/DebugCategories.h"
#include "agent/support/FatalError.h"
#include "agent/support/Log.h"

namespace {

char* patternCopy(const YString& pattern) {
  return pattern.equals("*") || pattern.equals("**") ? nullptr : copyString(pattern.data);
}

// The class pattern's text before its first "*"; empty for a null pattern.
int32_t literalPrefixLength(const char* pattern) {
  if (pattern == nullptr) return 0;
  const char* star = std::strchr(pattern, '*');
  return int32_t(star != nullptr ? star - pattern : std::strlen(pattern));
}

}  // namespace

Filter::Filter(const YString& classText, const YString& methodText, const YString& parametersText, int32_t filterType)
    : classPattern(patternCopy(classText)),
      methodPattern(patternCopy(methodText)),
      parameterListPattern(patternCopy(parametersText)),
      type(filterType) {}

Filter::~Filter() {
  std::free(classPattern);
  std::free(methodPattern);
  std::free(parameterListPattern);
}

bool Filter::matches(const char* className, const char* methodName, const char* parameters) const {
  return matchesWildcard(classPattern, className) && matchesWildcard(methodPattern, methodName) &&
         matchesWildcard(parameterListPattern, parameters);
}

Filter* parseFilterSpec(const YString& line, int32_t type) {
  const YString pattern = line.contains(":") ? line : line + ":*(*)";
  MethodPatternParts parts;
  const YString error = parseMethodPattern(pattern, parts);
  if (error.length > 0) {
    logMessage(YString("warning: invalid filter specification '") + line + "': " + error);
    return nullptr;
  }
  if (isDebugCategoryOn("filters")) {
    YString text("filter: type=");
    text.appendLong(type);
    logMessage(text + " " + parts.classPattern + " " + parts.methodPattern + " " + parts.parameterListPattern);
  }
  return new Filter(parts.classPattern, parts.methodPattern, parts.parameterListPattern, type);
}

void parseFilterList(const YVector<YString>* lines, YVector<Filter*>* filters) {
  if (lines == nullptr || filters == nullptr) assertionFailed("assertion failed: value is NULL", "Filter", __LINE__);
  for (int32_t i = 0; i < lines->size; i++) {
    const YString& line = lines->get(i);
    const bool excepted = line.length > 0 && line.data[0] == '+';
    const YString spec = excepted ? line.substringFrom(1) : line;
    if (spec.length == 0) continue;
    std::unique_ptr<Filter> filter(parseFilterSpec(spec, excepted ? filterExcepted : filterListed));
    if (filter == nullptr) continue;
    filters->add(filter.get());
    filter.release();
  }
}

FilterList::FilterList(const YString& settingsText) : filters(16) {
  YVector<YString> lines;
  parseLines(&lines, settingsText);
  try {
    parseFilterList(&lines, &filters);
    buildIndex();
  } catch (...) {
    releaseIndex();
    filters.deleteElements();
    throw;
  }
}

FilterList::~FilterList() {
  releaseIndex();
  filters.deleteElements();
}

void FilterList::buildIndex() {
  nextInBucket.reserve(filters.size);
  // Room for a bucket per filter at once, rather than growing through every doubling.
  if (filters.size > 0) bucketHeads.rehash(filters.size * 2);
  YString prefix;
  for (int32_t i = 0; i < filters.size; i++) {
    const char* pattern = filters[i]->classPattern;
    const int32_t length = literalPrefixLength(pattern);
    prefix.clear();
    for (int32_t k = 0; k < length; k++) prefix.append(pattern[k]);
    const int32_t head = bucketHeads.get(prefix.data);
    if (head == 0) {
      char* key = copyString(prefix.data);
      prefixTexts.add(key);
      bucketHeads.put(key, i + 1);
      if (std::find(prefixLengths.data, prefixLengths.data + prefixLengths.size, length) ==
          prefixLengths.data + prefixLengths.size) {
        prefixLengths.add(length);
      }
    } else {
      bucketHeads.put(prefix.data, i + 1);  // the bucket keeps its key; the new filter goes in front
    }
    nextInBucket.add(head - 1);
  }
  std::sort(prefixLengths.data, prefixLengths.data + prefixLengths.size);
}

void FilterList::releaseIndex() { prefixTexts.freeElements(); }

// Listed filters say yes, excepted ones say no at once, so a "+" line wins wherever it stands, and the
// order in which the candidates come does not matter.
template <class Matches>
bool FilterList::candidatesMatch(const char* className, Matches matches) const {
  if (filters.size == 0) return false;
  YString name(className);
  bool listed = false;
  for (int32_t l = 0; l < prefixLengths.size && prefixLengths[l] <= name.length; l++) {
    const int32_t length = prefixLengths[l];
    const char cut = name.data[length];
    name.data[length] = 0;
    const int32_t head = bucketHeads.get(name.data);
    name.data[length] = cut;
    for (int32_t i = head - 1; i >= 0; i = nextInBucket[i]) {
      const Filter& filter = *filters[i];
      if (filter.type == filterExcepted) {
        if (matches(filter)) return false;
      } else if (filter.type == filterListed && !listed) {
        listed = matches(filter);
      }
    }
  }
  return listed;
}

bool FilterList::matchesMethod(const char* className, const char* methodName, const char* parameters) const {
  return candidatesMatch(className,
                         [&](const Filter& filter) { return filter.matches(className, methodName, parameters); });
}

bool FilterList::matchesName(const char* name) const {
  return candidatesMatch(name, [&](const Filter& filter) { return matchesWildcard(filter.classPattern, name); });
}
