#include "agent/platform/InterProcessMutex.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "agent/platform/CheckedDirectory.h"
#include "agent/platform/Directories.h"
#include "agent/platform/posix/KernelObjectNames.h"
#include "agent/support/YString.h"

// A named mutex is a flock on a lock file named after it; the kernel drops the flock when its holder
// dies, which is the takeover of an abandoned mutex. A flock belongs to the open file description, not
// to a thread, so each lock file is opened once per process and the entry of that file adds what the
// flock lacks: exclusion between threads, an owning thread and a depth for recursion. The entries live
// until the process ends, like the handles of the mutexes that point to them.

namespace {

// "Global\X" is "/tmp/X.mutex", shared by every user (not $TMPDIR, which differs between users);
// "Local\X" and "X" are "X.mutex" in the user's own directory in "/tmp" ("tallyscope-<uid>").
struct LockFileName {
  explicit LockFileName(const char* name) {
    const KernelObjectName split = splitKernelObjectName(name);
    global = split.global;
    file = split.base;
    file.append(".mutex");
  }

  bool same(const LockFileName& other) const { return global == other.global && file.equals(other.file); }

  bool global;
  YString file;
};

// Opens `file` in `directory` as "create or open" does: the existing file first, because in a sticky
// world-writable directory the kernel refuses O_CREAT on another user's file; then a new one, which
// gets exactly `mode` whatever the umask; then the existing file again, which another process created
// meanwhile. Never through a symlink, never inherited by programs that children exec, and only a
// regular file: a fifo or device planted under the name is refused without waiting on it.
int openIn(int directory, const char* file, mode_t mode) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  int fd = openat(directory, file, flags);
  if (fd == -1) {
    fd = openat(directory, file, flags | O_CREAT | O_EXCL, mode);
    if (fd != -1) {
      fchmod(fd, mode);
    } else {
      fd = openat(directory, file, flags);
    }
  }
  struct stat status;
  if (fd != -1 && (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
    close(fd);
    return -1;
  }
  return fd;
}

// The lock file, its path in `path`. The per-user one lies in a directory that nobody else can change or
// even enter, reached by its descriptor.
int openLockFile(const LockFileName& name, YString& path) {
  if (name.global) {
    path = YString("/tmp/") + name.file;
    return openIn(AT_FDCWD, path.data, 0666);
  }
  const CheckedDirectory own = openOwnDirectoryIn(getSharedTempDir(), nullptr);
  if (!own.isOpen()) return -1;
  path = own.pathOf(name.file);
  return openIn(own.descriptor(), name.file.data, 0600);
}

// Whether the name still leads to the file that `fd` holds open. A lock file removed meanwhile (by a
// cleaner of /tmp) leaves this process with a file that other processes no longer meet.
bool stillNamed(const YString& path, int fd) {
  struct stat named;
  struct stat opened;
  return lstat(path.data, &named) == 0 && fstat(fd, &opened) == 0 && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino;
}

struct LockFile {
  LockFileName name;
  YString path;
  int fd;
  pthread_mutex_t threads;  // recursive and robust: a thread that ends while holding it gives it up
  std::atomic<pthread_t> owner;
  int32_t depth;  // the owner's lock count; `fd` and `depth` change only with `threads` held
  LockFile* next;
};

pthread_mutex_t registryLock = PTHREAD_MUTEX_INITIALIZER;
LockFile* registry = nullptr;

LockFile* findOrOpen(const char* mutexName) {
  LockFileName name(mutexName);
  pthread_mutex_lock(&registryLock);
  LockFile* entry = registry;
  while (entry != nullptr && !entry->name.same(name)) entry = entry->next;
  if (entry == nullptr) {
    YString path;
    const int fd = openLockFile(name, path);
    if (fd != -1) {
      entry = new LockFile{name, path, fd, {}, {}, 0, registry};
      pthread_mutexattr_t attributes;
      pthread_mutexattr_init(&attributes);
      pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
      pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
      pthread_mutex_init(&entry->threads, &attributes);
      pthread_mutexattr_destroy(&attributes);
      registry = entry;
    }
  }
  pthread_mutex_unlock(&registryLock);
  return entry;
}

// The moment `milliseconds` from now, on the monotonic clock.
timespec deadlineAfter(int32_t milliseconds) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const int64_t nanoseconds = int64_t(deadline.tv_nsec) + int64_t(milliseconds < 0 ? 0 : milliseconds) * 1000000;
  deadline.tv_sec += time_t(nanoseconds / 1000000000);
  deadline.tv_nsec = long(nanoseconds % 1000000000);
  return deadline;
}

bool hasPassed(const timespec& deadline) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// flock has no time-out, so a bounded wait tries without waiting, at growing short pauses. An error other
// than contention ends the wait as the blocking call does: the work goes on.
bool flockBefore(int fd, const timespec& deadline) {
  int64_t pauseNs = 1000000;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 || (errno != EWOULDBLOCK && errno != EINTR)) return true;
    if (hasPassed(deadline)) return false;
    const timespec pause{0, long(pauseNs)};
    nanosleep(&pause, nullptr);
    if (pauseNs < 20000000) pauseNs *= 2;
  }
}

// Takes the flock, on the file that the name leads to now. When that file cannot be opened any more,
// the flock on the old one is all there is. With a deadline, false once it passed without the flock.
bool lockFile(LockFile* entry, const timespec* deadline) {
  for (;;) {
    if (deadline == nullptr) {
      while (flock(entry->fd, LOCK_EX) == -1 && errno == EINTR) {
      }
    } else if (!flockBefore(entry->fd, *deadline)) {
      return false;
    }
    if (stillNamed(entry->path, entry->fd)) return true;
    YString path;
    const int current = openLockFile(entry->name, path);
    if (current == -1) return true;
    entry->path = path;
    close(entry->fd);
    entry->fd = current;
  }
}

// Takes the thread mutex of the entry, before the deadline when there is one. A thread that ended while
// holding it left its flock to this process (the file description is shared), so taking over means
// starting the count afresh.
bool lockThreads(LockFile* entry, const timespec* deadline) {
  const int result = deadline == nullptr ? pthread_mutex_lock(&entry->threads)
                                         : pthread_mutex_clocklock(&entry->threads, CLOCK_MONOTONIC, deadline);
  if (result == EOWNERDEAD) {
    pthread_mutex_consistent(&entry->threads);
    entry->depth = 0;
  } else if (result != 0) {
    return false;
  }
  return true;
}

// Both steps of taking the mutex; false, holding nothing, when either failed or the deadline passed.
bool lockEntry(LockFile* entry, const timespec* deadline) {
  if (!lockThreads(entry, deadline)) return false;
  entry->owner.store(pthread_self(), std::memory_order_relaxed);
  if (entry->depth == 0 && !lockFile(entry, deadline)) {
    entry->owner.store(pthread_t(), std::memory_order_relaxed);
    pthread_mutex_unlock(&entry->threads);
    return false;
  }
  entry->depth++;
  return true;
}

}  // namespace

InterProcessMutex::InterProcessMutex(const char* name) : handle(nullptr) {
  if (name == nullptr) assertionFailed("assertion failed: value is NULL", "InterProcessMutex", __LINE__);
  handle = findOrOpen(name);
}

void InterProcessMutex::lock() {
  LockFile* entry = static_cast<LockFile*>(handle);
  if (entry != nullptr) lockEntry(entry, nullptr);
}

bool InterProcessMutex::lockWithin(int32_t milliseconds) {
  LockFile* entry = static_cast<LockFile*>(handle);
  if (entry == nullptr) return true;
  const timespec deadline = deadlineAfter(milliseconds);
  return lockEntry(entry, &deadline);
}

void InterProcessMutex::unlock() {
  LockFile* entry = static_cast<LockFile*>(handle);
  if (entry == nullptr || !pthread_equal(entry->owner.load(std::memory_order_relaxed), pthread_self())) return;
  if (--entry->depth == 0) {
    entry->owner.store(pthread_t(), std::memory_order_relaxed);
    flock(entry->fd, LOCK_UN);
  }
  pthread_mutex_unlock(&entry->threads);
}
