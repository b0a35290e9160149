#include "agent/platform/SharedMemory.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "agent/platform/posix/KernelObjectNames.h"
#include "agent/support/YString.h"

// An area is a POSIX shared memory object. "Global\X" is "/X", readable and writable by everyone;
// "Local\X" and "X" are "/X.<uid>", for their owner alone.

namespace {

struct ObjectName {
  explicit ObjectName(const char* name) {
    const KernelObjectName split = splitKernelObjectName(name);
    global = split.global;
    path.append('/');
    path.append(split.base);
    if (!global) {
      path.append('.');
      path.appendLong(int64_t(geteuid()));
    }
  }

  bool global;
  YString path;
};

// "Create or open" as the lock files do it: the existing object first, since in the sticky /dev/shm
// the kernel may refuse O_CREAT on another user's object; then a new one, which gets exactly `mode`
// whatever the umask; then the existing one again, made by another process meanwhile.
int openObject(const ObjectName& name, bool& created) {
  const mode_t mode = name.global ? 0666 : 0600;
  created = false;
  int fd = shm_open(name.path.data, O_RDWR, 0);
  if (fd == -1) {
    fd = shm_open(name.path.data, O_RDWR | O_CREAT | O_EXCL, mode);
    if (fd != -1) {
      created = true;
      fchmod(fd, mode);
    } else {
      fd = shm_open(name.path.data, O_RDWR, 0);
    }
  }
  if (fd == -1) return -1;
  // A per-user area that another user owns, or can write, is not this user's.
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      (!name.global && (status.st_uid != geteuid() || (status.st_mode & 077) != 0))) {
    close(fd);
    return -1;
  }
  return fd;
}

// The descriptor stays open until the process ends. It is used with pread and pwrite only: a mapping of an
// object that another user shrinks faults (SIGBUS) on its next access, a copy merely comes up short. The
// handle is the descriptor plus one, so that 0 stays the null of a failure and nothing is allocated that
// would never be freed.
void* handleOf(int fd) { return reinterpret_cast<void*>(static_cast<intptr_t>(fd) + 1); }

int descriptorOf(const SharedMemoryArea& area) { return int(reinterpret_cast<intptr_t>(area.handle) - 1); }

bool validRange(const SharedMemoryArea& area, int32_t offset, int32_t length) {
  return area.handle != nullptr && offset >= 0 && length >= 0 && int64_t(offset) + length <= area.size;
}

}  // namespace

SharedMemoryArea openSharedMemory(const char* name, int32_t size) {
  SharedMemoryArea area{nullptr, 0, false, SharedMemoryFailure::noMapping};
  if (name == nullptr || size <= 0) return area;
  const ObjectName objectName(name);
  const int fd = openObject(objectName, area.isFirst);
  if (fd == -1) return area;
  // Growing is idempotent, so every opener may do it; a fresh object's pages read as zeros.
  struct stat status;
  if (fstat(fd, &status) != 0 || (status.st_size < size && ftruncate(fd, size) != 0)) {
    close(fd);
    return area;
  }
  area.handle = handleOf(fd);
  area.size = size;
  area.failure = SharedMemoryFailure::none;
  return area;
}

bool readSharedMemory(const SharedMemoryArea& area, int32_t offset, void* into, int32_t length) {
  if (!validRange(area, offset, length)) return false;
  const int fd = descriptorOf(area);
  char* to = static_cast<char*>(into);
  for (int32_t done = 0; done < length;) {
    const ssize_t got = pread(fd, to + done, size_t(length - done), off_t(offset) + done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += int32_t(got);
  }
  return true;
}

// Writing past the end would grow an object that another process cut short; it counts as absent instead.
// Any user may fill the file system that holds the objects, and a write into pages that the object does
// not have yet then fails part-way: the range's pages are taken first, so that it is written whole or not
// at all.
bool writeSharedMemory(const SharedMemoryArea& area, int32_t offset, const void* from, int32_t length) {
  if (!validRange(area, offset, length)) return false;
  const int fd = descriptorOf(area);
  struct stat status;
  if (fstat(fd, &status) != 0 || status.st_size < int64_t(offset) + length) return false;
  int reserved;
  do {
    reserved = fallocate(fd, FALLOC_FL_KEEP_SIZE, off_t(offset), off_t(length));
  } while (reserved != 0 && errno == EINTR);
  if (reserved != 0 && errno != EOPNOTSUPP && errno != ENOSYS) return false;
  const char* bytes = static_cast<const char*>(from);
  for (int32_t done = 0; done < length;) {
    const ssize_t put = pwrite(fd, bytes + done, size_t(length - done), off_t(offset) + done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += int32_t(put);
  }
  return true;
}
