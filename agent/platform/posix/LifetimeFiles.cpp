#include "agent/platform/LifetimeFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The user who runs the process: the owner of its /proc directory.
bool processOwner(uint32_t pid, uid_t& owner) {
  YString path("/proc/");
  path.appendLong(int64_t(pid));
  struct stat status;
  if (pid == 0 || stat(path.data, &status) != 0) return false;
  owner = status.st_uid;
  return true;
}

}  // namespace

int64_t createProcessLifetimeFile(const CheckedDirectory& directory, const YString& name) {
  if (!directory.isOpen()) return -1;
  // The name holds this process's identifier, so a file of the user's there is a leftover of an ended
  // process that had it before. Exclusive creation never follows a link planted under the name.
  directory.deleteOwnFile(name);
  int fd;
  do {
    fd = openat(directory.descriptor(), name.data, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  } while (fd == -1 && errno == EINTR);
  if (fd == -1) return -1;
  fchmod(fd, 0644);
  return fd;
}

bool replaceLifetimeFileContent(int64_t file, const YString& text) {
  const int fd = int(file);
  if (ftruncate(fd, 0) != 0) return false;
  off_t offset = 0;
  while (offset < text.length) {
    const ssize_t written = pwrite(fd, text.data + offset, size_t(text.length - offset), offset);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    offset += written;
  }
  return true;
}

bool readProcessLifetimeFile(const CheckedDirectory& directory, const YString& name, uint32_t pid, int32_t limit,
                             YString& text) {
  text = YString();
  uid_t owner = 0;
  if (!directory.isOpen() || !processOwner(pid, owner)) return false;
  int fd;
  do {
    fd = openat(directory.descriptor(), name.data, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  } while (fd == -1 && errno == EINTR);
  if (fd == -1) return false;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != owner) {
    close(fd);
    return false;
  }
  char buffer[4096];
  while (text.length < limit) {
    const ssize_t count = read(fd, buffer, sizeof(buffer));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    text.append(YString::copyOf(buffer, int32_t(count < limit - text.length ? count : limit - text.length)));
  }
  close(fd);
  return true;
}
