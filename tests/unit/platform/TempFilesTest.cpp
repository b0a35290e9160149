#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "agent/platform/Files.h"
#include "agent/platform/TempFiles.h"
#include "tests/support/TempDir.h"

// Files in shared directories: made new and private.

namespace {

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

}  // namespace
