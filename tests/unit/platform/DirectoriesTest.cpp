#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#ifndef _WIN32
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "agent/platform/Directories.h"
#include "agent/platform/Environment.h"
#include "agent/support/AgentDirectories.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/TempDir.h"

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
// $HOME may name another user's directory (sudo without -H keeps the caller's): the profile is the home
// that the password database gives the user, as the JVM's "user.home" is.
TEST(AgentDirectories, TheProfileIsThePasswordEntrysHomeWhateverHomeSays) {
  const passwd* entry = getpwuid(geteuid());
  if (entry == nullptr) GTEST_SKIP() << "the user " << geteuid() << " has no entry in the password database";
  const std::string databaseHome = entry->pw_dir;
  for (const char* home : {"/home/somebody-else", ""}) {
    ScopedVariable variable("HOME", home);
    EXPECT_EQ(getUserProfileDir().data, databaseHome) << home;
  }
}

// A user without an entry in the password database gets $HOME, but only a directory that nobody else can
// change: another user's directory, or one open to all, would let others choose the settings and take the
// log. Run as such a user in a child process.
TEST(AgentDirectories, WithoutAPasswordEntryTheProfileIsHomeWhereOnlyTheUserCanChangeIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a user without a password entry";
  uid_t unlisted = 50000;
  while (getpwuid(unlisted) != nullptr) unlisted++;
  TempDir temporary;
  ASSERT_EQ(chmod(temporary.path().c_str(), 0755), 0);
  const struct {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool taken;
  } cases[] = {
      {"own", unlisted, 0700, true},
      {"another-users", 1, 0755, false},
      {"open-to-all", unlisted, 0777, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = temporary.pathOf(c.name);
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(chown(home.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod(home.c_str(), c.mode), 0);
    const std::string expected = c.taken ? home : "/";
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      setenv("HOME", home.c_str(), 1);
      const bool right = setgid(unlisted) == 0 && setuid(unlisted) == 0 && getUserProfileDir().data == expected;
      _exit(right ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the profile is not " << expected;
  }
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

TEST(Directories, TheSharedTempDirectoryIsTheSameWhateverTmpdirSays) {
#ifdef _WIN32
  EXPECT_STREQ(getSharedTempDir().data, getTempDir().data);
#else
  ScopedVariable tmpdir("TMPDIR", "/var/tmp");
  EXPECT_STREQ(getSharedTempDir().data, "/tmp/");
#endif
}
