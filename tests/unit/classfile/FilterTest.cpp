/*
 * Tests parseFilterSpec, which turns one filter line into a Filter with class, method and
 * parameter-list patterns and a type, and FilterList, which parses many lines. A method is listed
 * when some listed filter matches it and no excepted filter does, and a leading "+" makes a line
 * excepted. LogCapture records what parsing logs, so the tests can check the warnings for invalid
 * lines and the debug output of the "filters" category. The later tests compare FilterList's
 * answers with trying every filter in turn. They also check that parseFilterList appends to a
 * vector it is given and fails an assertion when either argument is null.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/classfile/Filter.h"
#include "agent/support/CommonUtils.h"
#include "agent/support/DebugCategories.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/classfile/FailureWithoutLine.h"

namespace {

// Gives the expected-pattern table a readable name for "no pattern".
const char* const none = nullptr;

// EXPECT_EQ on two char pointers would compare addresses, so patterns are compared as strings, and
// null becomes a printable marker.
std::string patternOf(const char* pattern) { return pattern == nullptr ? "<none>" : pattern; }

// One spec line and the class, method and parameter patterns it is expected to parse to.
struct SpecCase {
  const char* line;
  const char* classPattern;
  const char* methodPattern;
  const char* parameters;
};

// The patterns are those of the parsed line, "*" and "**" becoming none.
const SpecCase validSpecs[] = {
    {"java.lang.Thread : sleep(*)", "java.lang.Thread", "sleep", "(*)"},
    {"*:*(*)", none, none, "(*)"},
    {"**:**()", none, none, "()"},
    {"*", none, none, "(*)"},
    {"java.lang.Thread", "java.lang.Thread", none, "(*)"},
    {"com.x.*Service", "com.x.*Service", none, "(*)"},
    {"a.B:run(String, int[]) void", "a.B", "run", "(java.lang.String, int[])"},
    {"@Ann a.B:@Inject *x(*)", "a.B", "*x", "(*)"},
};

// In the table, "String" becomes "java.lang.String". The trailing return type and the "@Ann" and
// "@Inject" annotations leave no trace in the patterns, and a missing parameter list reads as
// "(*)".
TEST(FilterSpec, ValidLinesKeepTheirPatternsAndType) {
  for (const SpecCase& c : validSpecs) {
    SCOPED_TRACE(c.line);
    // The caller owns the returned filter; the unique_ptr deletes it.
    const std::unique_ptr<Filter> filter(parseFilterSpec(c.line, filterExcepted));
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(patternOf(filter->classPattern), patternOf(c.classPattern));
    EXPECT_EQ(patternOf(filter->methodPattern), patternOf(c.methodPattern));
    EXPECT_EQ(patternOf(filter->parameterListPattern), patternOf(c.parameters));
    EXPECT_EQ(filter->type, filterExcepted);
  }
}

TEST(FilterSpec, AnInvalidLineIsLoggedAsGivenAndGivesNoFilter) {
  struct Case {
    const char* line;
    const char* warning;
  };
  // Each warning quotes the line as given, then the reason: a bad class name, bad syntax or a bad
  // parameter pattern.
  const Case cases[] = {
      {"a..b", "warning: invalid filter specification 'a..b': class name pattern is invalid: a..b"},
      {"a.B:m)(",
       "warning: invalid filter specification 'a.B:m)(': "
       "invalid pattern syntax, must be <class>:<method>(<params>)"},
      {"a.B:m(int x)", "warning: invalid filter specification 'a.B:m(int x)': parameter pattern is invalid: int x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A fresh capture per case, so the only entry expected is that case's warning.
    LogCapture log;
    EXPECT_EQ(parseFilterSpec(c.line, filterListed), nullptr);
    EXPECT_EQ(log.entries(), std::vector<std::string>{c.warning});
  }
}

TEST(FilterSpec, TheFiltersCategoryLogsEachParsedLine) {
  {
    LogCapture log;
    delete parseFilterSpec("java.lang.Thread", filterListed);
    // While the "filters" category is off, a valid line logs nothing.
    EXPECT_TRUE(log.entries().empty());
  }
  installDebugCategoryCheck([](const char* category) { return std::string(category) == "filters"; });
  LogCapture log;
  delete parseFilterSpec("java.lang.Thread", filterListed);
  delete parseFilterSpec("*:get*(String)", filterWallTime);
  installDebugCategoryCheck(nullptr);
  // Null patterns print as "*", and "String" is expanded here as well. filterListed prints as type
  // 2 and filterWallTime as type 1.
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"filter: type=2 java.lang.Thread * (*)",
                                                     "filter: type=1 * get* (java.lang.String)"}));
}

TEST(FilterSpec, AllThreePatternsMustMatch) {
  // Each call below changes just one of the class, method or parameters from the matching case, so
  // each failure shows that part alone decides.
  const std::unique_ptr<Filter> filter(parseFilterSpec("com.x.*:get*(int, *)", filterListed));
  ASSERT_NE(filter, nullptr);
  EXPECT_TRUE(filter->matches("com.x.Y", "getName", "(int, java.lang.String)"));
  EXPECT_FALSE(filter->matches("com.y.Y", "getName", "(int, java.lang.String)"));
  EXPECT_FALSE(filter->matches("com.x.Y", "setName", "(int, java.lang.String)"));
  EXPECT_FALSE(filter->matches("com.x.Y", "getName", "(long, java.lang.String)"));
  // Case matters, and "()" is no list of at least one parameter.
  EXPECT_FALSE(filter->matches("com.X.Y", "getName", "(int, long)"));
  EXPECT_FALSE(filter->matches("com.x.Y", "getName", "()"));
}

// One method to ask about, and whether the list is expected to list it.
struct Query {
  const char* className;
  const char* method;
  const char* parameters;
  bool listed;
};

struct ListCase {
  const char* text;
  std::vector<Query> queries;
};

// The two java.* cases give the same answers with their lines swapped, so order does not matter.
// The cases also show that comments, blank lines, surrounding spaces and "\r\n" line ends are all
// tolerated.
TEST(FilterList, ExceptedLinesWinWhereverTheyStand) {
  const ListCase cases[] = {
      {"", {{"a.B", "m", "()", false}}},
      {"# only a comment\n\n   \n", {{"a.B", "m", "()", false}}},
      // Without a listed line nothing is listed, excepted or not.
      {"+java.*", {{"java.lang.String", "length", "()", false}, {"a.B", "m", "()", false}}},
      {"java.*\n+java.lang.*",
       {{"java.util.Map", "get", "(java.lang.Object)", true}, {"java.lang.String", "length", "()", false}}},
      {"+java.lang.*\r\njava.*",
       {{"java.util.Map", "get", "(java.lang.Object)", true}, {"java.lang.String", "length", "()", false}}},
      // "+" alone is skipped: the listed line after it still counts.
      {"+\njava.lang.Thread",
       {{"java.lang.Thread", "sleep", "(long)", true}, {"java.lang.Object", "wait", "()", false}}},
      {"  com.x.Y : run(int)  \n+com.x.Y:run(long)",
       {{"com.x.Y", "run", "(int)", true}, {"com.x.Y", "run", "(long)", false}, {"com.x.Y", "run", "()", false}}},
      {"com.x.*\n+com.x.Y:secret(*)",
       {{"com.x.Y", "open", "()", true}, {"com.x.Y", "secret", "(int)", false}, {"com.x.Z", "secret", "()", true}}},
  };
  // Captures whatever these lines log, so the test output stays clean.
  LogCapture quiet;
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.text);
    const FilterList list(c.text);
    for (const Query& q : c.queries) {
      SCOPED_TRACE(std::string(q.className) + "." + q.method + q.parameters);
      EXPECT_EQ(list.matchesMethod(q.className, q.method, q.parameters), q.listed);
    }
  }
}

TEST(FilterList, InvalidLinesAreLeftOutAndTheOthersStillCount) {
  LogCapture log;
  // Only "com.x.*" survives. The invalid excepting line is dropped, so com.x.Hidden stays listed,
  // and the two warnings come from the two invalid lines.
  const FilterList list("a..b\ncom.x.*\n+com.x.Hidden:(\n");
  ASSERT_EQ(list.filters.size, 1);
  EXPECT_TRUE(list.matchesMethod("com.x.Hidden", "m", "()"));
  EXPECT_EQ(log.entries().size(), 2u);
  EXPECT_GE(list.filters.capacity, 16);
}

TEST(FilterList, NamesAreMatchedByTheClassPatternsAlone) {
  // matchesName looks at class patterns only: run() alone lists all of com.x, and any excepting
  // line whose class matches removes the class.
  const FilterList list("com.x.*:run()\n+com.x.internal.*:*(*)\n+com.x.Y:secret()\n");
  EXPECT_TRUE(list.matchesName("com.x.A"));
  EXPECT_FALSE(list.matchesName("com.y.A"));
  EXPECT_FALSE(list.matchesName("com.x.internal.A"));
  // The exception of one method takes the whole class out when only names are asked.
  EXPECT_FALSE(list.matchesName("com.x.Y"));
  EXPECT_FALSE(FilterList("").matchesName("com.x.A"));
}

// Only the filters whose class pattern (or, where it begins and ends with a star, whose method pattern)
// can match are tried: the answers are those of every line tried one by one, for exact names, stars at
// the start, middle and end, patterns that share a head or a tail or are a prefix of others, heads and
// tails that would overlap in a short name, and names shorter than, equal to and longer than the
// patterns' literal parts.
TEST(FilterList, AnswersAreThoseOfEveryLineTriedInTurn) {
  // 24 class patterns times 8 method suffixes make 192 lines; an empty suffix gives a class-only
  // line.
  const std::vector<std::string> classPatterns{
      "a.B",   "a.B*", "a.*", "a.B.C", "*",  "*B",     "a*C",  "a.B.*", "",     "x.Y",   "a",      "a.B*C*",
      "*.C*",  "b.**", "*.C", "*a.B",  "*B*", "ab*ba", "a*a",  "a.*.C", "**B",  "*.B.C", "a.B*.C", "*x*"};
  const std::vector<std::string> methods{":run()", ":*(*)", ":get(int)", "", ":g*(*)", ":*t(int)", ":*e*()", ":r*n()"};
  std::string text;
  int line = 0;
  for (const std::string& pattern : classPatterns) {
    for (const std::string& method : methods) {
      // Every third line excepts; the empty class pattern only makes an invalid line, which is left out.
      text += (line++ % 3 == 2 ? "+" : "") + pattern + method + "\n";
    }
  }
  LogCapture quiet;
  const FilterList list(YString(text.c_str()));
  // This guards against a list that parsed to almost nothing, which would make the comparison
  // below prove little.
  ASSERT_GT(list.filters.size, 40);
  const std::vector<std::string> names{"",      "a",   "a.", "a.B",  "a.BC",   "a.B.C", "a.B.C.D", "a.X.C",   "x.Y",
                                       "x.Y.Z", "b.c", "B",  "a.Bx", "zzz.C1", "b",     "a.B.D",   "a.BXC.Y", "ab",
                                       "aba",   "abba", "aa", "a.a.B", "b.B.C", "a.B.C.C", "xx.a.C", "a.Bq.C"};
  const std::vector<std::pair<std::string, std::string>> calls{{"run", "()"}, {"get", "(int)"}, {"get", "()"},
                                                               {"set", "(int)"}, {"rn", "()"},  {"e", "()"}};
  // For each name, the reference answer for matchesName is whether some listed filter's class
  // pattern matches and no excepted one does.
  for (const std::string& name : names) {
    bool anyListedName = false, anyExceptedName = false;
    for (int32_t i = 0; i < list.filters.size; i++) {
      const Filter& filter = *list.filters[i];
      const bool matches = matchesWildcard(filter.classPattern, name.c_str());
      (filter.type == filterExcepted ? anyExceptedName : anyListedName) |= matches;
    }
    EXPECT_EQ(list.matchesName(name.c_str()), anyListedName && !anyExceptedName) << name;
    for (const auto& [method, parameters] : calls) {
      bool anyListed = false, anyExcepted = false;
      // The reference for matchesMethod applies the same rule with the whole Filter::matches over
      // the class, method and parameters.
      for (int32_t i = 0; i < list.filters.size; i++) {
        const Filter& filter = *list.filters[i];
        const bool matches = filter.matches(name.c_str(), method.c_str(), parameters.c_str());
        (filter.type == filterExcepted ? anyExcepted : anyListed) |= matches;
      }
      EXPECT_EQ(list.matchesMethod(name.c_str(), method.c_str(), parameters.c_str()), anyListed && !anyExcepted)
          << name << "." << method << parameters;
    }
  }
}

TEST(FilterList, ParsingAppendsListedAndExceptedFiltersInOrder) {
  YVector<YString> lines;
  lines.add("a.B");
  lines.add("+c.D:m()");
  lines.add("+");
  lines.add("");
  YVector<Filter*> filters;
  // The nullptr must stay at index 0 and the new filters come after it. "+" and "" give no filter,
  // so only two are appended.
  filters.add(nullptr);  // what the list held before stays
  parseFilterList(&lines, &filters);
  ASSERT_EQ(filters.size, 3);
  EXPECT_EQ(filters[0], nullptr);
  EXPECT_EQ(filters[1]->type, filterListed);
  EXPECT_EQ(patternOf(filters[1]->classPattern), "a.B");
  EXPECT_EQ(filters[2]->type, filterExcepted);
  EXPECT_EQ(patternOf(filters[2]->classPattern), "c.D");
  filters.deleteElements();

  // A null line vector or a null filter vector fails an assertion with this message.
  EXPECT_EQ(failureOf([&] { parseFilterList(nullptr, &filters); }), "error at Filter: assertion failed: value is NULL");
  EXPECT_EQ(failureOf([&] { parseFilterList(&lines, nullptr); }), "error at Filter: assertion failed: value is NULL");
}

}  // namespace
