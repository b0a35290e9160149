/*
 * Tests how the agent finds its 32- and 64-bit library directories from its own library path,
 * splits option strings at blanks, builds its quoted agent option, and rewrites JAVA_TOOL_OPTIONS
 * and the library search variable so that child JVMs load the agent. The fixture restarts the
 * propagation state with a fixed library path before each case and clears it after, while two
 * ScopedVariable members hold both variables at known values. The variables are read once per
 * restart: the prepare step drops earlier tokens that load this agent and computes the
 * directories, and later calls reuse what it saved. LogCapture records the agent's log lines,
 * which most tests compare in full and in order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/platform/Environment.h"
#include "agent/state/AgentPropagation.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedVariable.h"

namespace {

#ifdef _WIN32
// The variable the platform's loader searches for shared libraries: PATH on Windows,
// LD_LIBRARY_PATH elsewhere.
const char* const searchVariable = "PATH";
// A library at <root>\64\tallyscope.dll, and the directories it gives.
const char* const libraryIn64 = "D:\\Tools\\Agent\\64\\tallyscope.dll";
// The sibling 32 and 64 directories of that library, 32 first, joined by the search variable's
// list separator.
const char* const agentDirectories = "D:\\Tools\\Agent\\32;D:\\Tools\\Agent\\64";
// Joins the agent directories to the old search path in the expected values below.
const char* const separator = ";";
#else
const char* const searchVariable = "LD_LIBRARY_PATH";
const char* const libraryIn64 = "/opt/tools/agent/64/libtallyscope.so";
const char* const agentDirectories = "/opt/tools/agent/32:/opt/tools/agent/64";
const char* const separator = ":";
#endif

// Copies `length` bytes from `data`, so the text ends where the YString says rather than at a zero
// byte.
std::string text(const YString& value) { return std::string(value.data, size_t(value.length)); }

std::vector<std::string> textsOf(const YVector<YString>& list) {
  std::vector<std::string> result;
  for (int32_t i = 0; i < list.size; i++) result.push_back(text(list[i]));
  return result;
}

// Turns the tokens of splitAtSpaces into std::string so that whole token lists compare with one
// EXPECT_EQ.
std::vector<std::string> tokensOf(const char* value) {
  YVector<YString> tokens;
  splitAtSpaces(value, tokens);
  return textsOf(tokens);
}

// Reads through the agent's own y_getenv, so each test sees the environment as the agent does.
std::string variable(const char* name) { return text(y_getenv(name)); }

// Every case prepares afresh for a library at `libraryPath`, and leaves the library's own path behind.
class AgentPropagation : public testing::Test {
 protected:
  // A fresh state for the 64-bit library, so nothing prepared by an earlier case carries over.
  void SetUp() override { restartAgentPropagationForTest(libraryIn64); }
  void TearDown() override { restartAgentPropagationForTest(""); }

  // Given values for both variables for the length of the case; each test sets them before preparing.
  ScopedVariable toolOptions{"JAVA_TOOL_OPTIONS", "-Xmx512m"};
  // Every expected search path either ends with this value or, when nothing is prepared, keeps it.
  ScopedVariable searchPath{searchVariable, "/old/lib"};
};

}  // namespace

// Each path yields both sibling directories whatever the letter case of its file name, UNC paths
// included, or an empty result with one warning. Windows warnings show the path with forward
// slashes, and a file name must match exactly, so a prefix or another extension is refused.
TEST(AgentLibraryDirs, NamesBothWidthsFromEitherOne) {
  const struct {
    const char* path;
    const char* directories;
    const char* logLine;
  } cases[] = {
#ifdef _WIN32
      {"D:\\Tools\\Agent\\64\\tallyscope.dll", "D:\\Tools\\Agent\\32;D:\\Tools\\Agent\\64",
       "getTsAgentLibraryDirs: result=D:\\Tools\\Agent\\32;D:\\Tools\\Agent\\64"},
      {"D:\\Tools\\Agent\\32\\TALLYSCOPE.DLL", "D:\\Tools\\Agent\\32;D:\\Tools\\Agent\\64",
       "getTsAgentLibraryDirs: result=D:\\Tools\\Agent\\32;D:\\Tools\\Agent\\64"},
      {"D:/Tools/Agent/64/TallyScope.dll", "D:\\Tools\\Agent\\32;D:\\Tools\\Agent\\64",
       "getTsAgentLibraryDirs: result=D:\\Tools\\Agent\\32;D:\\Tools\\Agent\\64"},
      {"\\\\server\\share\\32\\tallyscope.dll", "\\\\server\\share\\32;\\\\server\\share\\64",
       "getTsAgentLibraryDirs: result=\\\\server\\share\\32;\\\\server\\share\\64"},
      {"D:\\Tools\\Agent\\x64\\tallyscope.dll", "",
       "warning: getTsAgentLibraryDirs: directory name ends with neither 32 nor 64: D:/Tools/Agent/x64/tallyscope.dll"},
      {"D:\\Tools\\Agent\\bin\\tallyscope.dll", "",
       "warning: getTsAgentLibraryDirs: directory name ends with neither 32 nor 64: D:/Tools/Agent/bin/tallyscope.dll"},
      {"D:\\Tools\\Agent\\64\\other.dll", "",
       "warning: getTsAgentLibraryDirs: unexpected file name: D:/Tools/Agent/64/other.dll"},
      {"D:\\Tools\\Agent\\64\\mytallyscope.dll", "",
       "warning: getTsAgentLibraryDirs: unexpected file name: D:/Tools/Agent/64/mytallyscope.dll"},
      {"tallyscope.dll", "", "warning: getTsAgentLibraryDirs: unexpected file name: tallyscope.dll"},
#else
      {"/opt/tools/agent/64/libtallyscope.so", "/opt/tools/agent/32:/opt/tools/agent/64",
       "getTsAgentLibraryDirs: result=/opt/tools/agent/32:/opt/tools/agent/64"},
      {"/opt/tools/agent/32/LIBTALLYSCOPE.SO", "/opt/tools/agent/32:/opt/tools/agent/64",
       "getTsAgentLibraryDirs: result=/opt/tools/agent/32:/opt/tools/agent/64"},
      {"/64/libTallyScope.so", "/32:/64", "getTsAgentLibraryDirs: result=/32:/64"},
      {"/opt/tools/agent/x64/libtallyscope.so", "",
       "warning: getTsAgentLibraryDirs: directory name ends with neither 32 nor 64: "
       "/opt/tools/agent/x64/libtallyscope.so"},
      {"/opt/tools/agent/lib/libtallyscope.so", "",
       "warning: getTsAgentLibraryDirs: directory name ends with neither 32 nor 64: "
       "/opt/tools/agent/lib/libtallyscope.so"},
      // A backslash is an ordinary character of a Linux file name, not a separator.
      {"/opt/tools\\64/libtallyscope.so", "",
       "warning: getTsAgentLibraryDirs: directory name ends with neither 32 nor 64: /opt/tools\\64/libtallyscope.so"},
      {"/opt/tools/agent/64/libother.so", "",
       "warning: getTsAgentLibraryDirs: unexpected file name: /opt/tools/agent/64/libother.so"},
      {"/opt/tools/agent/64/tallyscope.dll", "",
       "warning: getTsAgentLibraryDirs: unexpected file name: /opt/tools/agent/64/tallyscope.dll"},
      {"/opt/tools/agent/64/xlibtallyscope.so", "",
       "warning: getTsAgentLibraryDirs: unexpected file name: /opt/tools/agent/64/xlibtallyscope.so"},
      {"libtallyscope.so", "", "warning: getTsAgentLibraryDirs: unexpected file name: libtallyscope.so"},
#endif
      {"", "", "warning: getTsAgentLibraryDirs: empty path returned from getAgentLibraryPath()"},
  };
  for (const auto& c : cases) {
    // A capture per case, so each case's log holds only its own line.
    LogCapture log;
    EXPECT_EQ(text(getTsAgentLibraryDirs(c.path)), c.directories) << c.path;
    EXPECT_EQ(log.entries(), std::vector<std::string>{c.logLine}) << c.path;
  }
}

TEST(AgentLibraryDirs, TheTestBinaryIsNotTheAgentLibrary) {
  // After a restart with an empty path, the path examined is that of the test binary, whose file
  // name is not the agent library's, so the result is empty and only the unexpected-file-name
  // warning is logged.
  restartAgentPropagationForTest("");
  LogCapture log;
  EXPECT_EQ(text(getTsAgentLibraryDirs()), "");
  ASSERT_EQ(log.entries().size(), 1u);
  // rfind with position 0 equals 0 only when the line starts with the prefix; the rest is the
  // binary's path, which differs between machines.
  EXPECT_EQ(log.entries()[0].rfind("warning: getTsAgentLibraryDirs: unexpected file name: ", 0), 0u)
      << log.entries()[0];
}

// Blanks are space, tab, CR, LF, VT and FF. A quote of either kind may open inside a token and
// runs to the next quote of the same kind, keeping its quote characters. An unclosed quote takes
// the rest of the value, and a pair of quotes alone is still a token.
TEST(SplitAtSpaces, KeepsQuotedBlanksAndQuoteCharacters) {
  const struct {
    const char* value;
    std::vector<std::string> tokens;
  } cases[] = {
      {"", {}},
      {" \t\r\n\v\f ", {}},
      {"-Xmx512m  -Dx=1\t-ea\n", {"-Xmx512m", "-Dx=1", "-ea"}},
      {"\"-agentpath:C:\\a b\\tallyscope.dll=x y\" -ea", {"\"-agentpath:C:\\a b\\tallyscope.dll=x y\"", "-ea"}},
      {"-Dname='a b' c", {"-Dname='a b'", "c"}},
      {"'a \"b' c\" d", {"'a \"b'", "c\" d"}},  // another quote character inside a quote is ordinary
      {"\"a 'b\" c' d", {"\"a 'b\"", "c' d"}},
      {"\"unclosed quote", {"\"unclosed quote"}},
      {"\"\"", {"\"\""}},
      {"caf\xc3\xa9 \xa0x", {"caf\xc3\xa9", "\xa0x"}},  // bytes above 127 are never blanks
  };
  for (const auto& c : cases) EXPECT_EQ(tokensOf(c.value), c.tokens) << c.value;
}

// The quotes enclose the whole option, so splitAtSpaces keeps it as one token even when its value
// holds blanks; an empty option string leaves nothing after the equals sign.
TEST(AgentLibOption, QuotesTheWholeOptionString) {
  EXPECT_EQ(text(buildAgentLibOption("sampling,port=10001")), "\"-agentlib:tallyscope=sampling,port=10001\"");
  EXPECT_EQ(text(buildAgentLibOption("")), "\"-agentlib:tallyscope=\"");
}

// Dropped are -agentlib tokens naming this agent exactly, with or without options, and -agentpath
// tokens whose file is this agent's library, quoted or not. Other agents, properties that merely
// mention the name, and a name in other letter case stay, and the kept tokens are rejoined with
// single blanks.
TEST_F(AgentPropagation, DropsEarlierTokensLoadingThisAgentOnly) {
  const struct {
    const char* found;
    const char* saved;
  } cases[] = {
      {"-Xmx512m -agentlib:tallyscope=sampling", "-Xmx512m"},
      {"-agentlib:tallyscope -Xmx512m", "-Xmx512m"},
      {"-Dtool=tallyscope   -Xss1m", "-Dtool=tallyscope -Xss1m"},  // a property is not an agent
      {"\"-agentpath:/opt/my tools/libtallyscope.so=port=1,quiet\" -ea", "-ea"},
      {"-agentpath:/opt/libtallyscope.so -agentlib:jdwp=transport=dt_socket -ea",
       "-agentlib:jdwp=transport=dt_socket -ea"},
      {"-agentlib:TallyScope -XX:+UseG1GC", "-agentlib:TallyScope -XX:+UseG1GC"},  // byte for byte
      {"", ""},
  };
  for (const auto& c : cases) {
    // Restarted per case, since JAVA_TOOL_OPTIONS is read only when the state is first prepared.
    restartAgentPropagationForTest(libraryIn64);
    ScopedVariable found("JAVA_TOOL_OPTIONS", c.found);
    LogCapture quiet;
    setJavaToolOptionsWithoutAgent();
    EXPECT_EQ(variable("JAVA_TOOL_OPTIONS"), c.saved) << c.found;
    setJavaToolOptionsWithAgent("sampling");
    // With the agent, the value is the quoted agent option, one blank, then the saved tokens; an
    // empty saved value still leaves the blank.
    EXPECT_EQ(variable("JAVA_TOOL_OPTIONS"), std::string("\"-agentlib:tallyscope=sampling\" ") + c.saved) << c.found;
  }
}

TEST_F(AgentPropagation, UnsetToolOptionsSaveNothing) {
  // Unset rather than empty, to show that a missing variable saves no tokens.
  unsetVariable("JAVA_TOOL_OPTIONS");  // the fixture sets it again afterwards
  LogCapture log;
  setJavaToolOptionsWithAgent("port=10001");
  EXPECT_EQ(variable("JAVA_TOOL_OPTIONS"), "\"-agentlib:tallyscope=port=10001\" ");
  setJavaToolOptionsWithoutAgent();
  EXPECT_EQ(variable("JAVA_TOOL_OPTIONS"), "");
  // The variable is then set to an empty value instead of staying unset, as the last log line
  // shows.
  EXPECT_EQ(log.entries().back(), "y_setenv: JAVA_TOOL_OPTIONS=");
}

TEST_F(AgentPropagation, PutsTheDirectoriesInFrontOfTheSearchPathOnce) {
  LogCapture log;
  // The log shows the order of work: directories computed, old search value read, search variable
  // set, then JAVA_TOOL_OPTIONS set.
  setJavaToolOptionsWithAgent("sampling");
  EXPECT_EQ(variable(searchVariable), std::string(agentDirectories) + separator + "/old/lib");
  EXPECT_EQ(log.entries(),
            (std::vector<std::string>{
                std::string("getTsAgentLibraryDirs: result=") + agentDirectories,
                std::string(searchVariable) + " old value: /old/lib",
                std::string("y_setenv: ") + searchVariable + "=" + agentDirectories + separator + "/old/lib",
                "y_setenv: JAVA_TOOL_OPTIONS=\"-agentlib:tallyscope=sampling\" -Xmx512m",
            }));

  // Prepared once: later changes by others are not seen, and the agent option never piles up.
  ScopedVariable later("JAVA_TOOL_OPTIONS", "-Xmx1g");
  ScopedVariable laterPath(searchVariable, "/other/lib");
  setJavaToolOptionsWithAgent("tracing");
  setJavaToolOptionsWithAgent("tracing");
  EXPECT_EQ(variable("JAVA_TOOL_OPTIONS"), "\"-agentlib:tallyscope=tracing\" -Xmx512m");
  // JAVA_TOOL_OPTIONS is rebuilt on each call from the saved tokens and the newest options,
  // whereas the search variable is written only when preparing, so it keeps the value set later.
  EXPECT_EQ(variable(searchVariable), "/other/lib");
}

TEST_F(AgentPropagation, LeavesASearchPathHoldingTheDirectoriesAlone) {
  // The old path already holds the agent directories, in their order, between two other entries.
  const std::string holding = std::string("/a") + separator + agentDirectories + separator + "/b";
  ScopedVariable given(searchVariable, holding.c_str());
  LogCapture log;
  prepareAgentPropagation();
  EXPECT_EQ(variable(searchVariable), holding);
  // Only two log lines: the directories are found and the old value is logged, but no y_setenv
  // follows.
  EXPECT_EQ(log.entries(), (std::vector<std::string>{
                               std::string("getTsAgentLibraryDirs: result=") + agentDirectories,
                               std::string(searchVariable) + " old value: " + holding,
                           }));
}

TEST_F(AgentPropagation, AnEmptySearchPathGetsTheDirectories) {
  ScopedVariable empty(searchVariable, "");
  LogCapture quiet;
  prepareAgentPropagation();
#ifdef _WIN32
  // On Windows the directories keep a trailing separator even when the old value is empty.
  EXPECT_EQ(variable(searchVariable), std::string(agentDirectories) + ";");
#else
  // No empty entry, which the loader would take for the current directory.
  EXPECT_EQ(variable(searchVariable), agentDirectories);
#endif
}

// The pairs run name, value, name, value. The search variable gets the directories alone, without
// the old path, and JAVA_TOOL_OPTIONS gets only the quoted agent option, without the saved tokens.
TEST_F(AgentPropagation, HandsTheJavaSideBothPairs) {
  LogCapture quiet;
  YVector<YString> pairs;
  getTsEnvKeysAndValues("sampling,port=10001", pairs);
  EXPECT_EQ(textsOf(pairs), (std::vector<std::string>{searchVariable, agentDirectories, "JAVA_TOOL_OPTIONS",
                                                      "\"-agentlib:tallyscope=sampling,port=10001\""}));
}

TEST_F(AgentPropagation, UnknownDirectoriesChangeNothing) {
#ifdef _WIN32
  const char* const library = "D:\\Tools\\Agent\\lib\\tallyscope.dll";
#else
  const char* const library = "/opt/tools/agent/lib/libtallyscope.so";
#endif
  // A directory ending in neither 32 nor 64 leaves the agent with no directories, so none of the
  // three calls below changes a variable or yields pairs.
  restartAgentPropagationForTest(library);
  LogCapture log;
  setJavaToolOptionsWithAgent("sampling");
  setJavaToolOptionsWithoutAgent();
  YVector<YString> pairs;
  getTsEnvKeysAndValues("sampling", pairs);
  EXPECT_EQ(pairs.size, 0);
  EXPECT_EQ(variable("JAVA_TOOL_OPTIONS"), "-Xmx512m");
  EXPECT_EQ(variable(searchVariable), "/old/lib");
  const std::vector<std::string> entries = log.entries();
  ASSERT_EQ(entries.size(), 2u);  // warned once, when preparing
  EXPECT_EQ(entries[0].rfind("warning: getTsAgentLibraryDirs: directory name ends with neither 32 nor 64: ", 0), 0u)
      << entries[0];
  // Besides the directory warning, only one refusal is logged for the three calls.
  EXPECT_EQ(
      entries[1],
      "warning: JAVA_TOOL_OPTIONS will not be set: agent directories were not specified and could not be obtained");
}

// An option string holding a double quote would end the quoted agent option early. Both calls
// refuse and log the same warning each time; no directory line is logged, so the check comes
// before the directories are sought and the search path is left as it was.
TEST_F(AgentPropagation, OptionsHoldingADoubleQuoteAreNotPassedOn) {
  LogCapture log;
  setJavaToolOptionsWithAgent("sessionname=a\"b");
  YVector<YString> pairs;
  getTsEnvKeysAndValues("sessionname=a\"b", pairs);
  EXPECT_EQ(pairs.size, 0);
  EXPECT_EQ(variable("JAVA_TOOL_OPTIONS"), "-Xmx512m");
  EXPECT_EQ(variable(searchVariable), "/old/lib");
  EXPECT_EQ(log.entries(),
            (std::vector<std::string>(
                2, "warning: JAVA_TOOL_OPTIONS will not be set: the agent's options contain a double quote")));
}
