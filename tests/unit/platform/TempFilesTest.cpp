/*
 * Tests private temporary files in a shared directory. createPrivateFile makes a file only where
 * no name lies yet, and WrittenFile wraps such a file holding "mine" and its open descriptor. The
 * placement calls then move that open file to a final name: placeFileAsNew only where nothing
 * lies, placeFileOverOwn only over a regular file. Later tests show that placement follows the
 * descriptor rather than the name. They also check when a writer's lock can be held and when a
 * writer's leftover file may be removed.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "agent/platform/Files.h"
#include "agent/platform/TempFiles.h"
#include "tests/support/TempDir.h"

// Files in shared directories: made new and private.

namespace {

// A second create at the same name fails with -1 and reports the name as taken. On POSIX the new
// file is readable and writable by its owner alone.
TEST(TempFiles, PrivateFileIsNewOrNothing) {
  TempDir directory;
  const YString path(directory.pathOf("private").c_str());
  bool exists = true;
  const int32_t fd = createPrivateFile(path, exists);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(exists);
  EXPECT_TRUE(writeFile(fd, "abc", 3));
  closeFile(fd);
  EXPECT_EQ(-1, createPrivateFile(path, exists));
  EXPECT_TRUE(exists);
#ifndef _WIN32
  EXPECT_EQ(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
            std::filesystem::status(path.data).permissions());
#endif
}

// The writer's file and its descriptor, with the content "mine".
struct WrittenFile {
  // Failures are EXPECTs rather than ASSERTs because a constructor cannot return from the test; a
  // failed create leaves fd negative, so the destructor then closes nothing.
  explicit WrittenFile(const std::string& path) : path(path.c_str()) {
    bool exists = false;
    fd = createPrivateFile(this->path, exists);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(writeFile(fd, "mine", 4));
  }
  ~WrittenFile() {
    if (fd >= 0) closeFile(fd);
  }
  YString path;
  int32_t fd = -1;
};

std::string contentOf(const std::string& path) {
  // Reads every byte of the file; u8path keeps UTF-8 names intact where the native path encoding
  // differs.
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A regular file and, on POSIX, a link leading to nothing both count as taken. Nothing is written
// through the link or over the file, and only the free name gets the content, after which the
// temporary name is gone.
TEST(TempFiles, AFileTakesANameOnlyWhereNothingLies) {
  TempDir directory;
  const std::string taken = directory.write("taken", "his");
  std::vector<std::string> held{taken};
#ifndef _WIN32
  const std::string link = directory.pathOf("link");
  std::filesystem::create_symlink(directory.pathOf("nowhere"), link);
  held.push_back(link);
#endif
  WrittenFile file(directory.pathOf("file.tmp"));
  for (const std::string& name : held) {
    // The refused name is streamed into the failure message so a failing case shows which target
    // it was.
    EXPECT_EQ(placeFileAsNew(file.fd, file.path, YString(name.c_str())), Placement::taken) << name;
  }
  EXPECT_EQ(contentOf(taken), "his");
  const std::string free = directory.pathOf("free");
  EXPECT_EQ(placeFileAsNew(file.fd, file.path, YString(free.c_str())), Placement::placed);
  EXPECT_EQ(contentOf(free), "mine");
  EXPECT_FALSE(std::filesystem::exists(directory.pathOf("file.tmp")));
#ifndef _WIN32
  EXPECT_TRUE(std::filesystem::is_symlink(link));
#endif
}

// A snapshot written anew replaces the user's own, never what a link leads to.
TEST(TempFiles, AFileReplacesOnlyARegularFileOfTheUsersOwn) {
  TempDir directory;
  const std::string own = directory.write("own", "old");
#ifndef _WIN32
  const std::string link = directory.pathOf("link");
  std::filesystem::create_symlink(own, link);
  WrittenFile first(directory.pathOf("first.tmp"));
  // The link leads to a regular file of the user's, yet it is refused as taken and stays a link
  // rather than being replaced.
  EXPECT_EQ(placeFileOverOwn(first.fd, first.path, YString(link.c_str())), Placement::taken);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
#endif
  WrittenFile second(directory.pathOf("second.tmp"));
  EXPECT_EQ(placeFileOverOwn(second.fd, second.path, YString(own.c_str())), Placement::placed);
  EXPECT_EQ(contentOf(own), "mine");
  EXPECT_FALSE(std::filesystem::exists(directory.pathOf("second.tmp")));
}

#ifndef _WIN32
// Where others may rename files, the name may lead to another file by the time the writer is done.
TEST(TempFiles, ThePlacedFileIsTheOneOpenWhateverLiesAtItsOldName) {
  TempDir directory;
  WrittenFile file(directory.pathOf("file.tmp"));
  // Moving the temporary away and putting another file at its old name makes file.path lead
  // elsewhere. Placement still moves the file behind the descriptor, so the target gets "mine" and
  // the other file keeps "his".
  std::filesystem::rename(directory.pathOf("file.tmp"), directory.pathOf("moved"));
  directory.write("file.tmp", "his");
  const std::string target = directory.pathOf("target");
  EXPECT_EQ(placeFileAsNew(file.fd, file.path, YString(target.c_str())), Placement::placed);
  EXPECT_EQ(contentOf(target), "mine");
  EXPECT_EQ(contentOf(directory.pathOf("file.tmp")), "his");
}

TEST(TempFiles, AWriterLockIsNotHeldOnAFileRemovedBeforeIt) {
  TempDir directory;
  WrittenFile file(directory.pathOf("file.tmp"));
  // Once its name is removed, the lock is refused for the now unlinked file.
  std::filesystem::remove(directory.pathOf("file.tmp"));
  EXPECT_FALSE(holdWriterLock(file.fd));
}
#endif

TEST(TempFiles, AWritersFileIsRemovedOnlyOnceItsWriterLetsItGo) {
  TempDir directory;
  const CheckedDirectory checked = openCheckedDirectory(YString(directory.path().c_str()), 0, nullptr);
  ASSERT_TRUE(checked.isOpen());
  auto file = std::make_unique<WrittenFile>(directory.pathOf("file.tmp"));
  ASSERT_TRUE(holdWriterLock(file->fd));
  // The duplicate keeps the writer's file open after reset closes the original descriptor through
  // WrittenFile's destructor.
  const int32_t second = duplicateFile(file->fd);
  ASSERT_GE(second, 0);
  file.reset();
  // Removal refuses while any descriptor of the writer's remains open, and the file stays in
  // place.
  EXPECT_FALSE(removeFileOfEndedWriter(checked, YString("file.tmp"))) << "a descriptor of the writer's is open";
  EXPECT_TRUE(std::filesystem::exists(directory.pathOf("file.tmp")));
  closeFile(second);
  // With every descriptor closed, the file counts as an ended writer's leftover and is removed by
  // its name relative to the checked directory.
  EXPECT_TRUE(removeFileOfEndedWriter(checked, YString("file.tmp")));
  EXPECT_FALSE(std::filesystem::exists(directory.pathOf("file.tmp")));
}

}  // namespace
