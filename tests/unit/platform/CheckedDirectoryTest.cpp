#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "agent/platform/CheckedDirectory.h"
#include "agent/platform/Files.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/TempDir.h"

// Directories that only their user can change, held open, and the files reached through them: made new
// and private, opened only when they are the user's own, replaced in one step.

namespace {

namespace fs = std::filesystem;

#ifndef _WIN32
// Only POSIX lets a reader keep a file open while it is replaced.
std::string readAll(int32_t fd) {
  std::string text;
  char buffer[64];
  for (int32_t count; (count = readFile(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(count));
  return text;
}
#endif

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(fs::u8path(path), std::ios::binary | std::ios::trunc) << text;
}

std::string readText(const std::string& path) {
  std::ifstream in(fs::u8path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

CheckedDirectory opened(const std::string& path, int32_t createMode = 0) {
  YString refusal;
  CheckedDirectory directory = openCheckedDirectory(YString(path.c_str()), createMode, &refusal);
  EXPECT_TRUE(directory.isOpen()) << path << " " << refusal.data;
  return directory;
}

TEST(CheckedDirectory, FilesAreMadeNewAndPrivateOpenedWhenOwnAndReplacedInOneStep) {
  TempDir temporary;
  const CheckedDirectory directory = opened(temporary.path());
  const YString name("private");
  bool exists = true;
  const int32_t fd = directory.createPrivateFile(name, exists);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(exists);
  EXPECT_TRUE(writeFile(fd, "abc", 3));
  closeFile(fd);
  EXPECT_EQ(-1, directory.createPrivateFile(name, exists));
  EXPECT_TRUE(exists);
  EXPECT_TRUE(directory.hasEntry(name));
  EXPECT_FALSE(directory.hasEntry(YString("missing")));
#ifndef _WIN32
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(temporary.pathOf("private")).permissions());
#endif

  const int32_t reader = directory.openOwnFile(name);
  ASSERT_GE(reader, 0);
#ifdef _WIN32
  // Windows refuses to replace a file that is open without delete sharing; readers there close first.
  closeFile(reader);
#endif
  writeText(temporary.pathOf("new"), "new contents");
  ASSERT_TRUE(directory.replaceFile(YString("new"), name));
  EXPECT_FALSE(directory.hasEntry(YString("new")));
  EXPECT_EQ(readText(temporary.pathOf("private")), "new contents");
#ifndef _WIN32
  // Whoever had the old file open goes on reading the old file.
  EXPECT_EQ("abc", readAll(reader));
  closeFile(reader);
#endif
  EXPECT_FALSE(directory.replaceFile(YString("missing"), name));
  EXPECT_EQ(-1, directory.openOwnFile(YString("missing")));

  std::vector<std::string> names;
  YVector<YString> listed;
  fs::create_directory(fs::u8path(temporary.pathOf("sub")));
  directory.listNames(listed, 10);
  for (int32_t i = 0; i < listed.size; i++) names.push_back(listed[i].data);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"private", "sub"}));
  YVector<YString> one;
  directory.listNames(one, 1);
  EXPECT_EQ(one.size, 1);

  EXPECT_FALSE(directory.deleteOwnFile(YString("sub"))) << "a directory stays";
  EXPECT_TRUE(directory.deleteOwnFile(name));
  EXPECT_FALSE(directory.hasEntry(name));
  EXPECT_FALSE(CheckedDirectory().isOpen());
  EXPECT_EQ(-1, CheckedDirectory().openOwnFile(name));
}

TEST(CheckedDirectory, AMissingDirectoryIsMadeOnlyWhenAsked) {
  TempDir temporary;
  const std::string path = temporary.pathOf("a/b");
  YString refusal;
  EXPECT_FALSE(openCheckedDirectory(YString(path.c_str()), 0, &refusal).isOpen());
  EXPECT_STRNE(refusal.data, "");
  EXPECT_FALSE(fs::exists(fs::u8path(path)));
  const CheckedDirectory made = opened(path, 0755);
  EXPECT_TRUE(fs::is_directory(fs::u8path(path)));
  EXPECT_TRUE(fs::equivalent(fs::u8path(made.path().data), fs::u8path(path)));
  bool exists = false;
  const int32_t fd = made.createPrivateFile(YString("f"), exists);
  ASSERT_GE(fd, 0);
  closeFile(fd);
  EXPECT_TRUE(fs::exists(fs::u8path(temporary.pathOf("a/b/f"))));
}

#ifndef _WIN32
TEST(CheckedDirectory, NoSymlinkNorFifoIsOpenedAndAForeignFileIsNotOwn) {
  TempDir temporary;
  const CheckedDirectory directory = opened(temporary.path());
  writeText(temporary.pathOf("target"), "secret");
  fs::create_symlink(temporary.pathOf("target"), temporary.pathOf("link"));
  ASSERT_EQ(0, mkfifo(temporary.pathOf("fifo").c_str(), 0600));
  EXPECT_EQ(-1, directory.openOwnFile(YString("link")));
  EXPECT_EQ(-1, directory.openOwnFile(YString("fifo")));
  EXPECT_EQ(-1, directory.openOwnFile(YString(".")));
  bool exists = false;
  EXPECT_EQ(-1, directory.createPrivateFile(YString("link"), exists));
  EXPECT_TRUE(exists) << "a planted symlink is never followed";
  EXPECT_EQ(readText(temporary.pathOf("target")), "secret");
  EXPECT_TRUE(directory.deleteOwnFile(YString("link"))) << "the link goes";
  EXPECT_EQ(readText(temporary.pathOf("target")), "secret") << "not what it leads to";
  if (geteuid() == 0) {
    ASSERT_EQ(0, chown(temporary.pathOf("target").c_str(), 1, 1));
    EXPECT_EQ(-1, directory.openOwnFile(YString("target")));
    EXPECT_FALSE(directory.deleteOwnFile(YString("target")));
  }
}

// The path is resolved once; every directory from the root down must be one that only root or the user
// can change, so that nobody else can rename one on the way or put a link in its place.
TEST(CheckedDirectory, APathThatOthersCanChangeIsRefusedAndSaysWhere) {
  TempDir temporary;
  const std::string base = temporary.path();
  const struct {
    const char* name;
    mode_t mode;
    bool usable;
  } cases[] = {
      {"private", 0700, true},
      {"readable", 0755, true},
      {"open-to-all", 0777, false},
      {"open-to-the-group", 0770, false},
      {"sticky-and-open-to-all", 01777, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string parent = base + "/" + c.name;
    ASSERT_EQ(0, mkdir(parent.c_str(), 0700));
    ASSERT_EQ(0, chmod(parent.c_str(), c.mode));
    ASSERT_EQ(0, mkdir((parent + "/inner").c_str(), 0700));
    for (const std::string& path : {parent, parent + "/inner", parent + "/inner/new"}) {
      YString refusal;
      const CheckedDirectory directory = openCheckedDirectory(YString(path.c_str()), 0700, &refusal);
      EXPECT_EQ(directory.isOpen(), c.usable) << path;
      if (!c.usable) {
        EXPECT_EQ(std::string(refusal.data), fs::canonical(parent).string() + " can be changed by other users");
      }
    }
    EXPECT_EQ(fs::exists(parent + "/inner/new"), c.usable) << "nothing is made below a refused directory";
  }

  // A symlink is followed only from a directory that others cannot change.
  fs::create_symlink(base + "/private", base + "/open-to-all/link");
  YString refusal;
  EXPECT_FALSE(openCheckedDirectory(YString((base + "/open-to-all/link/inner").c_str()), 0, &refusal).isOpen());
  EXPECT_EQ(std::string(refusal.data), fs::canonical(base + "/open-to-all").string() + " can be changed by other users");

  // A symlink on the way is resolved once; the directory is then reached through what it led to.
  fs::create_symlink(base + "/private", base + "/link");
  const CheckedDirectory throughLink = opened(base + "/link/inner");
  EXPECT_EQ(std::string(throughLink.path().data), fs::canonical(base + "/private/inner").string());
  fs::remove(base + "/link");
  fs::create_symlink(base + "/readable", base + "/link");
  EXPECT_EQ(std::string(throughLink.pathOf(YString("f")).data), fs::canonical(base + "/private/inner").string() + "/f");
  bool exists = false;
  const int32_t fd = throughLink.createPrivateFile(YString("f"), exists);
  ASSERT_GE(fd, 0);
  closeFile(fd);
  EXPECT_TRUE(fs::exists(base + "/private/inner/f")) << "the directory checked, not the one the link leads to now";

  // In a sticky directory that others may write into, only a link of root's or the user's own is followed:
  // anyone may have put any other there.
  const std::string sticky = fs::canonical(base + "/sticky-and-open-to-all").string();
  fs::create_symlink(base + "/private", sticky + "/own-link");
  EXPECT_EQ(std::string(opened(sticky + "/own-link/inner").path().data), fs::canonical(base + "/private/inner").string());
  if (geteuid() == 0) {
    fs::create_symlink(base + "/private", sticky + "/planted-link");
    ASSERT_EQ(0, lchown((sticky + "/planted-link").c_str(), 1, 1));
    EXPECT_FALSE(
        openCheckedDirectory(YString((sticky + "/planted-link/inner/made").c_str()), 0700, &refusal).isOpen());
    EXPECT_EQ(std::string(refusal.data), sticky + "/planted-link is a symlink that another user may have put there");
    EXPECT_FALSE(fs::exists(base + "/private/inner/made")) << "nothing is made through the link";
    // Where nobody else may write, whoever owns a link, the directory's owner put it there.
    ASSERT_EQ(0, lchown((base + "/link").c_str(), 1, 1));
    EXPECT_TRUE(opened(base + "/link").isOpen());

    ASSERT_EQ(0, chown((base + "/readable").c_str(), 1, 1));
    EXPECT_FALSE(openCheckedDirectory(YString((base + "/readable/inner").c_str()), 0, &refusal).isOpen());
    EXPECT_EQ(std::string(refusal.data), fs::canonical(base + "/readable").string() + " can be changed by other users");
  }
}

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
// directory of this user's own, the same one at every call, and nothing planted is followed or changed.
TEST(CheckedDirectory, TheUsersOwnDirectoryIsNeverOneThatOthersCanReachAndIsFoundAgain) {
  TempDir temporary;
  TempDir elsewhere;
  // Which directory the user's processes use is kept in the agent home.
  TempDir home;
  const ScopedVariable homeVariable("BRANTEL_HOME", home.path().c_str());
  const YString base(temporary.path().c_str());
  const mode_t previousMask = umask(0);
  const std::string fixed = temporary.path() + "/tallyscope-" + std::to_string(geteuid());
  {
    const CheckedDirectory own = openOwnDirectoryIn(base, nullptr);
    EXPECT_EQ(std::string(own.path().data), fixed) << "made when missing";
    EXPECT_TRUE(own.isUsersOwn());
    EXPECT_TRUE(isOwnPrivateDirectory(fixed));
    EXPECT_EQ(std::string(openOwnDirectoryIn(base, nullptr).path().data), fixed) << "found when there";
  }
  fs::remove_all(fixed);

  const std::vector<std::pair<std::string, std::function<void()>>> plants = {
      {"a file", [&] { std::ofstream(fixed) << "planted"; }},
      {"a symlink to a directory", [&] { symlink(elsewhere.path().c_str(), fixed.c_str()); }},
      {"a directory that others may write into", [&] { mkdir(fixed.c_str(), 0777); }},
  };
  for (const auto& [planted, plant] : plants) {
    SCOPED_TRACE(planted);
    plant();
    for (int round = 0; round < 3; round++) {
      const CheckedDirectory own = openOwnDirectoryIn(base, nullptr);
      ASSERT_TRUE(own.isOpen());
      EXPECT_EQ(std::string(own.path().data), fixed + "-1") << "the first numbered name, again at every call";
      EXPECT_TRUE(isOwnPrivateDirectory(fixed + "-1"));
    }
    fs::remove_all(fixed);
    fs::remove_all(fixed + "-1");
  }
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));

  // However many names others hold, the next one is the user's own, and it is found again; once a lower
  // name is free, the user goes on with the one he has; once that is gone, the search takes a name anew.
  const auto numbered = [&](int number) { return number == 0 ? fixed : fixed + "-" + std::to_string(number); };
  for (int number = 0; number < 100; number++) std::ofstream(numbered(number)) << "planted";
  for (int round = 0; round < 3; round++) {
    const CheckedDirectory own = openOwnDirectoryIn(base, nullptr);
    ASSERT_TRUE(own.isOpen());
    EXPECT_EQ(std::string(own.path().data), numbered(100));
  }
  fs::remove(numbered(7));
  EXPECT_EQ(std::string(openOwnDirectoryIn(base, nullptr).path().data), numbered(100));
  fs::remove(numbered(1));
  fs::remove(numbered(0));
  EXPECT_EQ(std::string(openOwnDirectoryIn(base, nullptr).path().data), numbered(100)) << "recorded in the home";
  fs::remove_all(numbered(100));
  EXPECT_EQ(std::string(openOwnDirectoryIn(base, nullptr).path().data), numbered(0)) << "the name freed first";
  umask(previousMask);

  EXPECT_FALSE(openOwnDirectoryIn(YString((temporary.path() + "/no/such/directory").c_str()), nullptr).isOpen());
}
// In a directory that others share, another user's file may already hold any name: the user's files go
// to the user's own directory in it.
TEST(CheckedDirectory, TheUsersOwnPlaceInADirectoryThatOthersShareIsTheUsersOwnDirectoryInIt) {
  TempDir temporary;
  const std::string uid = std::to_string(geteuid());
  const struct {
    const char* name;
    mode_t mode;
    std::string place;  // below the directory
  } cases[] = {{"private", 0700, ""}, {"shared", 01777, "/tallyscope-" + uid}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = temporary.path() + "/" + c.name;
    ASSERT_EQ(0, mkdir(path.c_str(), 0700));
    ASSERT_EQ(0, chmod(path.c_str(), c.mode));
    const CheckedDirectory place = openOwnPlaceIn(opened(path), nullptr);
    ASSERT_TRUE(place.isOpen());
    EXPECT_TRUE(place.isUsersOwn());
    EXPECT_EQ(std::string(place.path().data), fs::canonical(path).string() + c.place);
  }
}
#else
TEST(CheckedDirectory, TheUsersOwnDirectoryIsTheDirectoryItself) {
  TempDir temporary;
  const CheckedDirectory own = openOwnDirectoryIn(YString(temporary.path().c_str()), nullptr);
  ASSERT_TRUE(own.isOpen());
  EXPECT_TRUE(own.isUsersOwn());
  EXPECT_TRUE(fs::equivalent(fs::u8path(own.path().data), fs::u8path(temporary.path())));
}
#endif

}  // namespace
