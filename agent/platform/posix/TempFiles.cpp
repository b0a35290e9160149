#include "agent/platform/TempFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

int32_t createPrivateFile(const YString& path, bool& exists) {
  int fd;
  do {
    fd = open(path.data, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  exists = fd < 0 && errno == EEXIST;
  return fd;
}

// A lock of the open file, not of the process: it holds in every pid namespace and on a file system that
// containers share, and the kernel lets it go when the writer's last descriptor closes, however it ends.
bool holdWriterLock(int32_t fd) {
  int result;
  do {
    result = flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  struct stat status;
  return result == 0 && fstat(fd, &status) == 0 && status.st_nlink > 0;
}

// The lock is taken, and the entry checked to be the file locked, before the entry goes.
bool removeFileOfEndedWriter(const CheckedDirectory& directory, const YString& name) {
  if (!directory.isOpen()) return false;
  const int fd = openat(directory.descriptor(), name.data, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat opened;
  struct stat there;
  const bool removed = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == geteuid() &&
                       holdWriterLock(fd) &&
                       fstatat(directory.descriptor(), name.data, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                       there.st_dev == opened.st_dev && there.st_ino == opened.st_ino &&
                       unlinkat(directory.descriptor(), name.data, 0) == 0;
  close(fd);
  return removed;
}
