/*
 * Checks how snapshotOnExitPath turns a name format, a session name and a directory into the path
 * of the snapshot written on exit. Placeholders are filled in, and the characters the cases list
 * become dashes. A taken name gets a number, a missing directory is created, and an empty
 * directory falls back to the working directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/core/ExitSnapshot.h"
#include "agent/platform/Directories.h"
#include "tests/support/TempDir.h"

// The name of the snapshot on exit, made without a Java object: the files users and tests already have
// keep their names.

namespace {

namespace fs = std::filesystem;

// The fixed time every path is built with; its last field, 321, appears in no expected name.
constexpr LocalDateTime when{2026, 3, 7, 9, 5, 4, 321};
const std::string sep(1, pathSeparator);

// Builds the path with the fixed time. The working directory only matters when the directory
// argument is empty.
std::string pathFor(const char* format, const char* session, const std::string& directory,
                    const std::string& working = "/unused") {
  return snapshotOnExitPath(YString(format), YString(session), YString(directory.c_str()), YString(working.c_str()),
                            when)
      .data;
}

TEST(ExitSnapshot, TheNameFormatGivesTheNameWithUnsafeCharactersMadeDashes) {
  TempDir dir;
  const std::string d = dir.path();
  const struct {
    const char* format;
    const char* session;
    const char* name;
  } cases[] = {
      {"{sessionname}-{date}", "Main", "Main-2026-03-07-09-05-04.snapshot"},
      {"{sessionname}", "a/b\\c<d>e|f\"g:h?i*j", "a-b-c-d-e-f-g-h-i-j.snapshot"},
      {"run {date} {date}", "x", "run 2026-03-07-09-05-04 2026-03-07-09-05-04.snapshot"},
      {"tab\there", "x", "tab-here.snapshot"},
      {"{sessionname}", "{date}", "2026-03-07-09-05-04.snapshot"},
      {"\xc3\xa9t\xc3\xa9-{sessionname}", "x", "\xc3\xa9t\xc3\xa9-x.snapshot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(d + sep + c.name, pathFor(c.format, c.session, d));
  }
}

TEST(ExitSnapshot, ATakenNameIsNumberedTheDirectoryIsMadeAndAnEmptyOneIsTheWorkingDirectory) {
  TempDir dir;
  const std::string d = dir.path();
  // Trailing and doubled separators are dropped from the result, as the expected path shows.
  const std::string nested = d + "/made/here//";
  EXPECT_EQ(d + sep + "made" + sep + "here" + sep + "s.snapshot", pathFor("s", "x", nested));
  EXPECT_TRUE(fs::is_directory(d + "/made/here"));
  std::ofstream(d + "/s.snapshot") << "taken";
  // A directory counts as taken too: with the file s.snapshot and a directory s-2.snapshot
  // present, the first free name is s-3.snapshot.
  fs::create_directory(d + "/s-2.snapshot");
  EXPECT_EQ(d + sep + "s-3.snapshot", pathFor("s", "x", d));
  // An empty directory takes the working directory passed as the fourth argument, here d.
  EXPECT_EQ(d + sep + "s-3.snapshot", pathFor("s", "x", "", d));
#ifndef _WIN32
  // The root directory gets no doubled separator.
  EXPECT_EQ("/s.snapshot", pathFor("s", "x", "/"));
#endif
}

}  // namespace
