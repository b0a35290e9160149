#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/platform/Directories.h"
#include "agent/platform/Environment.h"
#include "agent/support/AgentDirectories.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/TempDir.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <vector>
#endif

namespace {

const std::string sep(1, pathSeparator);

}  // namespace

TEST(AgentDirectories, TheHomeComesFromBrantelHomeWhenSet) {
  ScopedVariable home("BRANTEL_HOME", "/opt/agent-home");
  EXPECT_STREQ(getAgentHomeDir().data, "/opt/agent-home");
  EXPECT_EQ(getSettingsDir().data, "/opt/agent-home" + sep + ".tallyscope" + sep);
}

TEST(AgentDirectories, AHomeEndingWithASeparatorIsAppendedToAsItStands) {
  const std::string withSeparator = "/opt/agent-home" + sep;
  ScopedVariable home("BRANTEL_HOME", withSeparator.c_str());
  EXPECT_EQ(getSettingsDir().data, withSeparator + sep + ".tallyscope" + sep);
}

TEST(AgentDirectories, WithoutBrantelHomeTheUserProfileIsTheHome) {
  ScopedVariable home("BRANTEL_HOME", "");
  const std::string profile = getUserProfileDir().data;
  ASSERT_FALSE(profile.empty());
  EXPECT_TRUE(std::filesystem::is_directory(profile)) << profile;
  EXPECT_EQ(getAgentHomeDir().data, profile);
  EXPECT_EQ(getSettingsDir().data, profile + sep + ".tallyscope" + sep);
}

#ifndef _WIN32
TEST(AgentDirectories, TheProfileIsTheHomeVariableOrElseThePasswordEntry) {
  {
    ScopedVariable home("HOME", "/home/somebody-else");
    EXPECT_STREQ(getUserProfileDir().data, "/home/somebody-else");
  }
  ScopedVariable home("HOME", "");
  EXPECT_GT(getUserProfileDir().length, 0);
  EXPECT_EQ(getUserProfileDir().data[0], '/');
}
#endif

TEST(AgentDirectories, TempFilePathsGetOneSeparator) {
  struct Case {
    const char* directory;
    const char* expected;
  } cases[] = {
      {"/var/tmp/", "/var/tmp/f.txt"},
      {"C:\\temp\\", "C:\\temp\\f.txt"},
      {"/var/tmp", nullptr},
  };
  for (const Case& c : cases) {
    const std::string expected = c.expected ? c.expected : std::string(c.directory) + sep + "f.txt";
    EXPECT_EQ(makeTempFilePath(YString(c.directory), YString("f.txt")).data, expected);
  }
  const std::string temp = getTempDir().data;
  EXPECT_EQ(makeTempFilePath(YString(""), YString("f.txt")).data, temp + "f.txt");
}

TEST(Directories, TempCurrentAndLibraryPathsAreRealPlaces) {
  const std::string temp = getTempDir().data;
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(temp.back(), pathSeparator);
  EXPECT_TRUE(std::filesystem::is_directory(temp));

  EXPECT_TRUE(std::filesystem::equivalent(getCurrentDir().data, std::filesystem::current_path()));

  // The tests link the agent's code into their own executable, so that is the module that holds it.
  const std::filesystem::path library = getAgentLibraryPath().data;
  EXPECT_TRUE(library.is_absolute()) << library;
  EXPECT_TRUE(std::filesystem::is_regular_file(library)) << library;
  EXPECT_EQ(library.stem().string(), "unit_platform");
}

#ifndef _WIN32
TEST(Directories, TheTempDirectoryFollowsTmpdir) {
  ScopedVariable tmpdir("TMPDIR", "/var/tmp");
  EXPECT_STREQ(getTempDir().data, "/var/tmp/");
}
#endif

#ifdef _WIN32
TEST(Directories, TheUsersOwnTempDirectoryIsTheTempDirectory) { EXPECT_STREQ(getOwnTempDir().data, getTempDir().data); }
#else
// Whether `path` names a directory, not a symlink, of this user that nobody else may write into.
::testing::AssertionResult isOwnPrivateDirectory(const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return ::testing::AssertionFailure() << path << " is missing";
  if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid() || (status.st_mode & 07777) != 0700) {
    return ::testing::AssertionFailure() << path << " has mode " << std::oct << status.st_mode << " and owner "
                                         << std::dec << status.st_uid;
  }
  return ::testing::AssertionSuccess();
}

// Whatever another user (or this one, by mistake) left at the directory's name, the result is a private
// directory of this user's own, and nothing planted is followed or changed.
TEST(Directories, TheUsersOwnTempDirectoryIsNeverOneThatOthersCanReach) {
  TempDir temporary;
  TempDir elsewhere;
  ScopedVariable tmpdir("TMPDIR", temporary.path().c_str());
  const mode_t previousMask = umask(0);
  const std::string fixed = temporary.path() + "/tallyscope-" + std::to_string(geteuid());
  const std::string fixedWithSeparator = fixed + "/";
  EXPECT_EQ(std::string(getOwnTempDir().data), fixedWithSeparator) << "made when missing";
  EXPECT_TRUE(isOwnPrivateDirectory(fixed));
  EXPECT_EQ(std::string(getOwnTempDir().data), fixedWithSeparator) << "found when there";
  std::filesystem::remove_all(fixed);

  const std::vector<std::pair<std::string, std::function<void()>>> plants = {
      {"a file", [&] { std::ofstream(fixed) << "planted"; }},
      {"a symlink to a directory", [&] { symlink(elsewhere.path().c_str(), fixed.c_str()); }},
      {"a directory that others may write into", [&] { mkdir(fixed.c_str(), 0777); }},
  };
  for (const auto& [planted, plant] : plants) {
    SCOPED_TRACE(planted);
    plant();
    const std::string own = getOwnTempDir().data;
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(own.rfind(fixed + "-", 0), 0u) << own;
    EXPECT_EQ(own.back(), '/');
    EXPECT_TRUE(isOwnPrivateDirectory(own.substr(0, own.size() - 1)));
    std::filesystem::remove_all(fixed);
    std::filesystem::remove_all(own);
  }
  umask(previousMask);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));

  ScopedVariable unusable("TMPDIR", (temporary.path() + "/no/such/directory").c_str());
  EXPECT_STREQ(getOwnTempDir().data, "");
}
#endif
