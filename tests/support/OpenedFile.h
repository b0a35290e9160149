#pragma once

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <string>

// An existing file open for reading and writing while the object lives, for code that takes a descriptor
// of its own.
struct OpenedFile {
#ifdef _WIN32
  explicit OpenedFile(const std::string& path) : fd(_open(path.c_str(), _O_RDWR | _O_BINARY)) {}
  ~OpenedFile() {
    if (fd >= 0) _close(fd);
  }
#else
  explicit OpenedFile(const std::string& path) : fd(open(path.c_str(), O_RDWR | O_CLOEXEC)) {}
  ~OpenedFile() {
    if (fd >= 0) close(fd);
  }
#endif
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;

  int fd;
};
