/*
 * Turns method pattern lines into Filter objects and answers whether a class or method is listed
 * by them. parseFilterList passes each line to parseFilterSpec, which leaves the syntax checks to
 * parseMethodPattern. FilterList then indexes each filter once: by its class pattern when that
 * pattern has a literal end, else by its method pattern and in anyClass. A lookup visits only the
 * candidates the indexes yield, under the rule that an excepted filter refuses at once while a
 * listed one only sets a flag.
 */
#include "agent/classfile/Filter.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "agent/classfile/SignatureUtil.h"
#include "agent/support/CommonUtils.h"
#include "agent/support/DebugCategories.h"
#include "agent/support/FatalError.h"
#include "agent/support/Log.h"

namespace {

// A null copy stands for a pattern that matches every text, so no text is kept for "*" or "**".
char* patternCopy(const YString& pattern) {
  return pattern.equals("*") || pattern.equals("**") ? nullptr : copyString(pattern.data);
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
  // A class pattern alone is widened to every method: "com.x.*" is parsed as "com.x.*:*(*)".
  const YString pattern = line.contains(":") ? line : line + ":*(*)";
  MethodPatternParts parts;
  const YString error = parseMethodPattern(pattern, parts);
  // An empty error text means success; any other text is the reason the pattern was refused.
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
    // "+com.x.A:run()" yields the spec "com.x.A:run()" as filterExcepted, while a lone "+" leaves
    // an empty spec, which the next check skips.
    const bool excepted = line.length > 0 && line.data[0] == '+';
    const YString spec = excepted ? line.substringFrom(1) : line;
    if (spec.length == 0) continue;
    // The unique_ptr owns the new filter until the vector holds it, so a throwing add does not
    // leak it; release comes only after add succeeds.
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
    for (int32_t i = 0; i < filters.size; i++) {
      const Filter& filter = *filters[i];
      // A filter goes into one index only: byClassPattern when its class pattern ends in a
      // literal, else byMethodPattern together with anyClass.
      if (WildcardGroups::hasLiteralEnd(filter.classPattern)) {
        byClassPattern.add(filter.classPattern, i, filters.size);
      } else {
        byMethodPattern.add(filter.methodPattern, i, filters.size);
        anyClass.add(i);
      }
    }
  } catch (...) {
    // A throwing constructor never runs the destructor, so the filters made so far are deleted
    // here before the exception goes on.
    filters.deleteElements();
    throw;
  }
}

FilterList::~FilterList() { filters.deleteElements(); }

// Listed filters say yes, excepted ones say no at once, so a "+" line wins wherever it stands, and the
// order in which the candidates come does not matter.
template <class Matches>
bool FilterList::candidatesMatch(const char* className, const char* methodName, Matches matches) const {
  // listed only ever turns true; once set, later listed filters are not matched again, but
  // excepted ones still are.
  bool listed = false;
  const auto visit = [&](int32_t i) {
    const Filter& filter = *filters[i];
    if (filter.type == filterExcepted) return !matches(filter);
    // A filter of any other type, such as filterWallTime, neither accepts nor refuses.
    if (filter.type == filterListed && !listed) listed = matches(filter);
    return true;
  };
  // visit returns false only when an excepted filter matches, and that false ends the lookup with
  // a refusal.
  if (!byClassPattern.forEachCandidate(className, visit)) return false;
  if (methodName != nullptr) {
    if (!byMethodPattern.forEachCandidate(methodName, visit)) return false;
  } else {
    // Without a method name, the filters indexed by method pattern cannot be narrowed, so each one
    // in anyClass is visited.
    for (int32_t i = 0; i < anyClass.size; i++) {
      if (!visit(anyClass[i])) return false;
    }
  }
  return listed;
}

bool FilterList::matchesMethod(const char* className, const char* methodName, const char* parameters) const {
  return candidatesMatch(className, methodName,
                         [&](const Filter& filter) { return filter.matches(className, methodName, parameters); });
}

bool FilterList::matchesName(const char* name) const {
  // Only the class pattern is tested, so the method and parameter patterns of a filter play no
  // part here.
  return candidatesMatch(name, nullptr,
                         [&](const Filter& filter) { return matchesWildcard(filter.classPattern, name); });
}
