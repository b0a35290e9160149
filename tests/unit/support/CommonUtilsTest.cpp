/*
 * Tests the string and settings helpers from CommonUtils: wildcard matching in narrow, YString and
 * 16-bit forms, settings-file lookup and refusal, line parsing, delimiter splitting, string
 * copying and reading text or an integer after a prefix. The settings tests point BRANTEL_HOME at
 * a fresh TempDir, so the settings directory starts out missing. LogCapture collects the log
 * entries written while it lives, and fatalErrorOf returns the message of a fatal assertion, so
 * both logging and argument checks are compared as exact text. The two helpers in the anonymous
 * namespace build an unopenable file for one case and turn YVector<YString> results into
 * std::vector<std::string> for EXPECT_EQ.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "agent/platform/Directories.h"
#include "agent/platform/Environment.h"
#include "agent/support/CommonUtils.h"
#include "tests/support/FatalErrorOutput.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// A file at `path` that exists but that no one can open, root included: a socket's. False where there is none.
bool makeUnopenableFile(const std::string& path) {
#ifdef _WIN32
  (void)path;
  return false;
#else
  // Zero-initialised so the family is the only field set before the path is copied in.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a fixed array that must also hold the terminating null, so a path of its full size
  // or longer cannot be bound and the caller skips that case.
  if (path.size() >= sizeof(address.sun_path)) return false;
  // Copies size() + 1 bytes so the terminating null goes along with the path.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // Binding a Unix socket to a path is what creates the file on disk, so the result of bind alone
  // decides whether the file now exists.
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);  // the file stays
  return bound;
#endif
}

// Each YString is copied by its length rather than up to a null, so the comparison would also see
// any embedded null bytes.
std::vector<std::string> toStrings(const YVector<YString>& strings) {
  std::vector<std::string> result;
  for (int32_t i = 0; i < strings.size; i++) result.emplace_back(strings.data[i].data, size_t(strings.data[i].length));
  return result;
}

}  // namespace

// Every row is run through the char*, YString and 16-bit matchers, which must all agree: '*'
// stands for any run of characters including none, '?' and '[' match only themselves, matching is
// case-sensitive, and the pattern must cover the whole text, so "a*c" rejects "abcd".
TEST(CommonUtils, WildcardMatching) {
  const struct {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"a*c", "ac", true},           {"a*c", "abc", true},          {"a*c", "abbc", true},
      {"a*c", "abcd", false},        {"a*c", "Abc", false},         {"**", "", true},
      {"a**", "a", true},            {"", "", true},                {"", "a", false},
      {"a", "", false},              {"*", "anything at all", true}, {"java/*", "java/lang/String", true},
      {"java/*", "javax/swing", false}, {"java/*", "java/", true},  {"*Test", "FooTest", true},
      {"*Test", "FooTests", false},  {"a*b*c", "aXbYbZc", true},     {"a*b*c", "aXcYb", false},
      {"*a*a*", "banana", true},     {"?", "x", false},             {"?", "?", true},
      {"[ab]", "a", false},          {"abc", "abc", true},          {"abc", "ab", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchesWildcard(c.pattern, c.text), c.matches) << c.pattern << " / " << c.text;
    EXPECT_EQ(matchesWildcardStrings(YString(c.pattern), YString(c.text)), c.matches) << c.pattern << " / " << c.text;
    // toWideString turns each ASCII pattern and text into 16-bit units, so the same table also
    // covers the wide matcher.
    EXPECT_EQ(matchesWildcardW(toWideString(YString(c.pattern)).data, toWideString(YString(c.text)).data), c.matches)
        << c.pattern << " / " << c.text;
  }
  // A null pattern matches any text, including the empty one.
  EXPECT_TRUE(matchesWildcard(nullptr, "anything"));
  EXPECT_TRUE(matchesWildcard(nullptr, ""));
  EXPECT_TRUE(matchesWildcardW(nullptr, u"anything"));
  // 16-bit units beyond one byte compare whole.
  EXPECT_TRUE(matchesWildcardW(u"\u00e9*\u4e2d", u"\u00e9t\u00e9\u4e2d"));
  // Pattern and text differ only in the case of their first unit outside ASCII, and that
  // difference is enough to fail the match.
  EXPECT_FALSE(matchesWildcardW(u"\u00e9*", u"\u00c9t\u00e9"));
}

// Works through the order in which readSettingsFile looks: an explicit path first, then the named
// file in the settings directory under the home, then the built-in default.
TEST(CommonUtils, SettingsFilePrecedence) {
  TempDir home;
  const ScopedVariable scoped("BRANTEL_HOME", home.path().c_str());
  const std::string settingsDir = home.pathOf(".tallyscope");

  // No file anywhere: the default, and nothing is created.
  EXPECT_STREQ(readSettingsFile(YString(), "sampling.txt", "built-in").data, "built-in");
  // A failed lookup must not create the settings directory as a side effect.
  EXPECT_FALSE(fs::exists(fs::u8path(settingsDir)));

  // A file in the settings directory.
  home.write(".tallyscope/sampling.txt", "from settings\r\nsecond line");
  // Only on Windows does the CRLF become a bare LF, since there the file is read in text mode;
  // elsewhere the bytes come back unchanged.
  EXPECT_STREQ(readSettingsFile(YString(), "sampling.txt", "built-in").data,
#ifdef _WIN32
               "from settings\nsecond line"  // text mode
#else
               "from settings\r\nsecond line"
#endif
  );

  // An explicit path wins, even when it names a missing file.
  const std::string missing = home.pathOf("elsewhere.txt");
  // The settings directory holds no elsewhere.txt, yet the default comes back rather than the
  // settings-directory sampling.txt written above: an explicit path is never backed by the
  // directory.
  EXPECT_STREQ(readSettingsFile(YString(missing.c_str()), "sampling.txt", "built-in").data, "built-in");
  EXPECT_FALSE(fs::exists(fs::u8path(missing)));
  const std::string explicitFile = home.write("mine.txt", "explicit");
  EXPECT_STREQ(readSettingsFile(YString(explicitFile.c_str()), "sampling.txt", "built-in").data, "explicit");

  // An empty file is empty text, not the default.
  home.write(".tallyscope/tracing.txt", "");
  // An existing empty file yields "" rather than the default, so callers can tell an empty file
  // from a missing one.
  EXPECT_STREQ(readSettingsFile(YString(), "tracing.txt", "built-in").data, "");

  // A directory of that name is no settings file, and the log says so; a missing file goes unmentioned.
  fs::create_directory(fs::u8path(home.pathOf(".tallyscope/triggers.txt")));
  // Only calls made from here on are logged into this capture, so the directory check above is
  // outside it.
  LogCapture log;
  EXPECT_STREQ(readSettingsFile(YString(), "triggers.txt", "built-in").data, "built-in");
  // The explicit missing path adds no entry, so the single entry below comes from the directory.
  EXPECT_STREQ(readSettingsFile(YString(missing.c_str()), "triggers.txt", "built-in").data, "built-in");
  const std::string directory = home.pathOf(".tallyscope/triggers.txt");
  EXPECT_EQ(log.entries(), std::vector<std::string>{"error: settings file " + directory + " is a directory: ignored"});
}

// Whatever stands at a settings file's path but a readable regular file within the size limit gives the
// built-in text, and the log says why, unless it cannot even be opened; a file within the limit is read whole.
TEST(CommonUtils, SettingsFilesThatAreNoRegularFileWithinTheLimitAreRefusedAndLogged) {
  // Builds one settings directory holding a case of each kind, then reads each with its own limit
  // and its own log capture.
  TempDir home;
  const ScopedVariable scoped("BRANTEL_HOME", home.path().c_str());
  const std::string settingsDir = home.pathOf(".tallyscope");
  fs::create_directories(fs::u8path(settingsDir));
  const std::string tooLarge = home.pathOf(".tallyscope/too-large.txt");
  {
    // The temporary ofstream creates the empty file and is closed at the end of this block, before
    // the file is resized.
    std::ofstream(fs::u8path(tooLarge)) << "";
  }
  fs::resize_file(fs::u8path(tooLarge), uint64_t(settingsFileSizeLimit) + 1);  // sparse: nothing is written
  home.write(".tallyscope/at-limit.txt", "12345678");
  home.write(".tallyscope/over-limit.txt", "123456789");
  fs::create_directory(fs::u8path(home.pathOf(".tallyscope/directory.txt")));
  const std::string device = home.pathOf(".tallyscope/device.txt");
  // Records whether /dev/null exists so the device case can be skipped where there is none.
  const bool devices = fs::exists("/dev/null");
  // The settings file is a symlink, so a check that follows links sees a character device rather
  // than a regular file.
  if (devices) fs::create_symlink("/dev/null", fs::u8path(device));
  const bool unopenable = makeUnopenableFile(home.pathOf(".tallyscope/unopenable.txt"));
  const struct {
    std::string name;
    int64_t limit;
    std::string result;
    std::string logged;  // after "error: settings file <path>"
  } cases[] = {
      {"directory.txt", settingsFileSizeLimit, "built-in", " is a directory: ignored"},
      {"too-large.txt", settingsFileSizeLimit, "built-in",
       " is larger than " + std::to_string(settingsFileSizeLimit) + " bytes: ignored"},
      {"over-limit.txt", 8, "built-in", " is larger than 8 bytes: ignored"},
      {"at-limit.txt", 8, "12345678", ""},
      {"device.txt", settingsFileSizeLimit, "built-in", " is not a regular file: ignored"},
      // A file that cannot be opened counts as none: the built-in text, and nothing said.
      {"unopenable.txt", settingsFileSizeLimit, "built-in", ""},
  };
  for (const auto& c : cases) {
    // Cases whose file could not be built on this platform are skipped instead of failing.
    if ((c.name == "device.txt" && !devices) || (c.name == "unopenable.txt" && !unopenable)) continue;
    SCOPED_TRACE(c.name);
    LogCapture log;
    // The limit is inclusive: with a limit of 8 the 8-byte file is read whole and the 9-byte one
    // refused.
    EXPECT_EQ(std::string(readSettingsFile(YString(), c.name.c_str(), "built-in", c.limit).data), c.result);
    const std::vector<std::string> expected{"error: settings file " + home.pathOf(".tallyscope/" + c.name) + c.logged};
    // A case with an empty logged suffix expects no entry at all, not an entry with only the path.
    EXPECT_EQ(log.entries(), c.logged.empty() ? std::vector<std::string>{} : expected);
  }
}

// A null file name and a null default text both end in a fatal assertion raised from CommonUtils.
TEST(CommonUtils, SettingsFileArgumentsMustNotBeNull) {
  const std::string nullName = fatalErrorOf([] { readSettingsFile(YString(), nullptr, "x"); });
  // rfind with position 0 can only match at the start, so this checks the message begins with that
  // prefix.
  EXPECT_EQ(nullName.rfind("error at CommonUtils:", 0), 0u) << nullName;
  EXPECT_NE(nullName.find(": assertion failed: value is NULL"), std::string::npos) << nullName;
  const std::string nullDefault = fatalErrorOf([] { readSettingsFile(YString(), "x.txt", nullptr); });
  EXPECT_EQ(nullDefault.rfind("error at CommonUtils:", 0), 0u) << nullDefault;
}

// parseLines splits on "\n", "\r" or "\r\n", trims spaces and other whitespace from each line, and
// drops blank lines and lines whose first non-blank character is '#'; a '#' later in a line stays
// part of it.
TEST(CommonUtils, ParseLinesKeepsTrimmedMeaningfulLines) {
  const struct {
    const char* text;
    std::vector<std::string> lines;
  } cases[] = {
      {"\r\n\r\n  # a comment\r\n a b \r\n", {"a b"}},
      {"  only line  ", {"only line"}},
      {"# only a comment", {}},
      {"", {}},
      {"first\nsecond\rthird\r\n\n\nfourth", {"first", "second", "third", "fourth"}},
      {"a # not a comment\n\t#tabbed comment\n#\nx#y", {"a # not a comment", "x#y"}},
      {" \t \n\v\f\n", {}},
  };
  for (const auto& c : cases) {
    YVector<YString> out;
    // The stale entry is absent from every expected list, so parseLines empties the output before
    // adding lines.
    out.add(YString("left over"));
    parseLines(&out, YString(c.text));
    EXPECT_EQ(toStrings(out), c.lines) << c.text;
  }
  // A null output vector is a fatal assertion with this exact message.
  EXPECT_EQ(fatalErrorOf([] { parseLines(nullptr, YString("x")); }),
            "error at CommonUtils:234: assertion failed: value is NULL");
}

// Pieces are cut at any character of the delimiter set, kept untrimmed, and empty pieces are
// skipped; an empty delimiter set leaves the text as one piece.
TEST(CommonUtils, SplitByDelimitersAppendsTheNonEmptyPieces) {
  const struct {
    const char* text;
    const char* delimiters;
    std::vector<std::string> pieces;
  } cases[] = {
      {",a,,b,", ",", {"a", "b"}},
      {"a;b,c", ";,", {"a", "b", "c"}},
      {" a , b ", ",", {" a ", " b "}},
      {"whole", ",", {"whole"}},
      {"", ",", {}},
      {",,,", ",", {}},
      {"a,b", "", {"a,b"}},
  };
  for (const auto& c : cases) {
    YVector<YString> out;
    // Unlike parseLines, splitByDelimiters appends: the entry that was already there must still
    // come first.
    out.add(YString("kept"));
    splitByDelimiters(YString(c.text), c.delimiters, out);
    std::vector<std::string> expected{"kept"};
    expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(toStrings(out), expected) << c.text;
  }
}

// The copy is a separate buffer that std::free can release, so copyString allocates it in a way
// free accepts.
TEST(CommonUtils, CopyStringMakesAFreeableCopy) {
  const char original[] = "copied text";
  char* copy = copyString(original);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, original);
  EXPECT_STREQ(copy, original);
  std::free(copy);
  // Even an empty string gets its own buffer holding just the terminator.
  char* empty = copyString("");
  EXPECT_STREQ(empty, "");
  std::free(empty);
}

// startsWithRest compares the prefix case-sensitively and sets the rest to the text after it, or
// to "" when it does not match; getIntAfterPrefix returns the same match result but yields a value
// only when the whole rest is a decimal int32, so "12ab", " 12", "-" and a number past int32 all
// give 0 while still returning true.
TEST(KeyValueLinesTest, ReadsTheRestAfterAPrefix) {
  const struct {
    const char* text;
    const char* prefix;
    bool matches;
    const char* rest;
    int32_t value;
  } cases[] = {
      {"port=8849", "port=", true, "8849", 8849},
      {"port=-12", "port=", true, "-12", -12},
      {"port=", "port=", true, "", 0},
      {"port=-", "port=", true, "-", 0},
      {"port=12ab", "port=", true, "12ab", 0},
      {"port= 12", "port=", true, " 12", 0},
      {"port=99999999999", "port=", true, "99999999999", 0},
      {"PORT=1", "port=", false, "", 0},
      {"por", "port=", false, "", 0},
      {"name=a=b", "name=", true, "a=b", 0},
      {"anything", "", true, "anything", 0},
  };
  for (const auto& c : cases) {
    // Preset so that the cleared rest on a mismatch is visible.
    YString rest("old");
    EXPECT_EQ(startsWithRest(YString(c.text), YString(c.prefix), &rest), c.matches) << c.text;
    EXPECT_STREQ(rest.data, c.rest) << c.text;
    // Preset to 77 to show the value is overwritten with 0 whenever no integer is read, even when
    // the prefix does not match.
    int32_t value = 77;
    EXPECT_EQ(getIntAfterPrefix(YString(c.text), YString(c.prefix), &value), c.matches) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  // A null output pointer fails inside YString rather than in CommonUtils.
  EXPECT_EQ(fatalErrorOf([] { startsWithRest(YString("a"), YString("a"), nullptr); }),
            "error at YString:112: assertion failed");
  EXPECT_EQ(fatalErrorOf([] { getIntAfterPrefix(YString("a"), YString("a"), nullptr); }),
            "error at YString:112: assertion failed");
}
