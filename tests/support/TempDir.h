#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "agent/platform/Directories.h"
#include "tests/support/UnguessableName.h"

// A new, empty, owner-only directory under the system temporary directory, removed with everything in it
// when the object goes. Paths are UTF-8 with the platform's separator.
class TempDir {
 public:
  TempDir() {
    for (int attempt = 0; attempt < 100; attempt++) {
      const std::string candidate = unguessableName(std::string(getTempDir().data) + "tallyscope-test-");
      if (std::filesystem::create_directory(std::filesystem::u8path(candidate))) {
        // The user's alone, whatever the umask: the agent refuses directories that others can change.
        std::error_code ignored;
        std::filesystem::permissions(std::filesystem::u8path(candidate), std::filesystem::perms::owner_all, ignored);
        root = candidate;
        return;
      }
    }
    throw std::runtime_error("cannot create a temporary directory");
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::u8path(root), ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return root; }

  // `relative` in the directory; "/" in it becomes the platform's separator.
  std::string pathOf(std::string relative) const {
    for (char& c : relative) c = c == '/' ? pathSeparator : c;
    return root + pathSeparator + relative;
  }

  // Writes a file with exactly these bytes, making its parent directories, and gives its path.
  std::string write(const std::string& relative, const std::string& contents) const {
    const std::string file = pathOf(relative);
    std::filesystem::create_directories(std::filesystem::u8path(file).parent_path());
    std::ofstream(std::filesystem::u8path(file), std::ios::binary) << contents;
    return file;
  }

 private:
  std::string root;
};
