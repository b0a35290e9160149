#include "agent/platform/CheckedDirectory.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "agent/platform/posix/OwnDirectoryRecord.h"

namespace {

int openDirectoryAt(int parent, const char* name) {
  int fd;
  do {
    fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Nobody but root and the user can change the directory's entries: its owner is one of them, and
// nobody else may write into it, unless the sticky bit keeps others off the entries they do not own.
// Every directory below it is checked in turn, so the entries that matter are owned by root or the user.
bool isGuarded(const struct stat& status) {
  return S_ISDIR(status.st_mode) && (status.st_uid == 0 || status.st_uid == geteuid()) &&
         ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (status.st_mode & S_ISVTX) != 0);
}

// The user's own directory that nobody else may even write into.
bool isPrivate(const struct stat& status) {
  return S_ISDIR(status.st_mode) && status.st_uid == geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether the entry `name` of the checked directory is a symlink that another user may have put there. In
// a directory that others may write into (sticky, or it would not have been checked) anyone can have made
// one: only a link of root's or the user's own leads where they chose, as the kernel's own rule for such
// directories has it.
bool isForeignLink(int directory, const char* name) {
  struct stat parent;
  struct stat link;
  if (fstat(directory, &parent) != 0 || fstatat(directory, name, &link, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISLNK(link.st_mode) && (parent.st_mode & (S_IWGRP | S_IWOTH)) != 0 && link.st_uid != 0 &&
         link.st_uid != geteuid();
}

// Pushes the components of `path` between its "/"s onto the stack of components still to walk, so
// that the first one comes off first.
void pushComponents(const YString& path, YVector<YString>& pending) {
  int32_t end = path.length;
  for (int32_t i = path.length - 1; i >= -1; i--) {
    if (i >= 0 && path.data[i] != '/') continue;
    if (end > i + 1) pending.add(path.substring(i + 1, end));
    end = i;
  }
}

YString joined(const YVector<YString>& components) {
  YString path;
  for (int32_t i = 0; i < components.size; i++) {
    path.append('/');
    path.append(components[i]);
  }
  if (path.length == 0) path.append('/');
  return path;
}

YString withComponent(const YString& directory, const YString& name) {
  YString path(directory);
  if (path.length == 0 || path.data[path.length - 1] != '/') path.append('/');
  path.append(name);
  return path;
}

constexpr int32_t symlinkLimit = 40;

// Walks from the root along `path`, one directory at a time by descriptor, and checks each: a symlink on
// the way is followed only from a directory already checked, and only when nobody else could have put it
// there; with a `createMode` other than 0, missing directories are made. The open directory at the end,
// its path with every link resolved in `resolved`, or -1 with the reason in `refusal`.
int checkedWalk(const YString& path, int32_t createMode, YString& resolved, YString* refusal) {
  YVector<YString> walked;
  int fd = -1;
  const auto refuse = [&](const YString& why) {
    if (fd >= 0) close(fd);
    if (refusal != nullptr) *refusal = why;
    return -1;
  };
  const auto guarded = [&] {
    struct stat status;
    return fstat(fd, &status) == 0 && isGuarded(status);
  };
  if (path.length == 0) return refuse(YString("is no path"));
  YVector<YString> pending;
  pushComponents(path, pending);
  if (path.data[0] != '/') {
    char current[PATH_MAX];
    if (getcwd(current, sizeof(current)) == nullptr) return refuse(YString("cannot be resolved"));
    pushComponents(YString(current), pending);
  }
  fd = openDirectoryAt(AT_FDCWD, "/");
  if (fd < 0 || !guarded()) return refuse(YString("/ can be changed by other users"));
  for (int32_t links = 0; pending.size > 0;) {
    const YString name = pending.pop();
    if (name.equals(".")) continue;
    int next;
    if (name.equals("..")) {
      next = openDirectoryAt(fd, "..");
      if (walked.size > 0) walked.pop();
    } else {
      next = openDirectoryAt(fd, name.data);
      if (next < 0 && errno == ENOENT && createMode != 0) {
        mkdirat(fd, name.data, mode_t(createMode));
        next = openDirectoryAt(fd, name.data);
      }
      if (next < 0 && (errno == ELOOP || errno == ENOTDIR)) {
        if (isForeignLink(fd, name.data)) {
          walked.add(name);
          return refuse(joined(walked) + " is a symlink that another user may have put there");
        }
        char target[PATH_MAX];
        const ssize_t length = readlinkat(fd, name.data, target, sizeof(target) - 1);
        if (length > 0 && ++links <= symlinkLimit) {
          pushComponents(YString::copyOf(target, int32_t(length)), pending);
          if (target[0] == '/') {
            close(fd);
            walked.size = 0;
            fd = openDirectoryAt(AT_FDCWD, "/");
          }
          continue;
        }
      }
      walked.add(name);
    }
    close(fd);
    fd = next;
    if (fd < 0) return refuse(joined(walked) + " cannot be opened as a directory");
    if (!guarded()) return refuse(joined(walked) + " can be changed by other users");
  }
  resolved = joined(walked);
  return fd;
}

}  // namespace

CheckedDirectory::~CheckedDirectory() { close(); }

CheckedDirectory::CheckedDirectory(CheckedDirectory&& other) noexcept
    : opened(other.opened),
      usersOwn(other.usersOwn),
      fd(other.fd),
      directoryPath(static_cast<YString&&>(other.directoryPath)) {
  other.opened = false;
  other.fd = -1;
}

CheckedDirectory& CheckedDirectory::operator=(CheckedDirectory&& other) noexcept {
  if (this != &other) {
    close();
    opened = other.opened;
    usersOwn = other.usersOwn;
    fd = other.fd;
    directoryPath = static_cast<YString&&>(other.directoryPath);
    other.opened = false;
    other.fd = -1;
  }
  return *this;
}

void CheckedDirectory::close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
  opened = false;
  usersOwn = false;
}

YString CheckedDirectory::pathOf(const YString& name) const { return withComponent(directoryPath, name); }

int32_t CheckedDirectory::openOwnFile(const YString& name) const {
  if (!opened) return -1;
  int file;
  do {
    file = openat(fd, name.data, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  } while (file < 0 && errno == EINTR);
  if (file < 0) return -1;
  struct stat status;
  if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
    ::close(file);
    return -1;
  }
  // Only opening a FIFO could have waited; a regular file reads as usual.
  fcntl(file, F_SETFL, fcntl(file, F_GETFL) & ~O_NONBLOCK);
  return file;
}

int32_t CheckedDirectory::createPrivateFile(const YString& name, bool& exists) const {
  exists = false;
  if (!opened) return -1;
  int file;
  do {
    file = openat(fd, name.data, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (file < 0 && errno == EINTR);
  exists = file < 0 && errno == EEXIST;
  return file;
}

bool CheckedDirectory::replaceFile(const YString& from, const YString& to) const {
  return opened && renameat(fd, from.data, fd, to.data) == 0;
}

bool CheckedDirectory::deleteOwnFile(const YString& name) const {
  struct stat status;
  return opened && fstatat(fd, name.data, &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(status.st_mode) &&
         status.st_uid == geteuid() && unlinkat(fd, name.data, 0) == 0;
}

bool CheckedDirectory::hasEntry(const YString& name) const {
  struct stat status;
  return opened && fstatat(fd, name.data, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

void CheckedDirectory::listNames(YVector<YString>& names, int32_t limit) const {
  if (!opened) return;
  // The stream takes a descriptor of its own, so that this one stays as it is.
  const int listing = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* stream = fdopendir(listing);
  if (stream == nullptr) {
    ::close(listing);
    return;
  }
  for (int32_t count = 0; count < limit;) {
    const dirent* entry = readdir(stream);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.add(YString(entry->d_name));
    count++;
  }
  closedir(stream);
}

CheckedDirectory openCheckedDirectory(const YString& path, int32_t createMode, YString* refusal) {
  CheckedDirectory directory;
  YString resolved;
  const int fd = checkedWalk(path, createMode, resolved, refusal);
  if (fd < 0) return directory;
  struct stat status;
  directory.fd = fd;
  directory.opened = true;
  directory.usersOwn = fstat(fd, &status) == 0 && isPrivate(status);
  directory.directoryPath = resolved;
  return directory;
}

namespace {

// The number of the own directory found last below a parent, so that a process where no record can be
// kept stays with the directory it has.
struct FoundOwnDirectory {
  std::mutex guard;
  YString parent;
  int32_t number = 0;
};

FoundOwnDirectory& foundOwnDirectory() {
  static FoundOwnDirectory* const found = new FoundOwnDirectory();
  return *found;
}

YString ownDirectoryName(int32_t number) {
  YString name("tallyscope-");
  name.appendLong(int64_t(geteuid()));
  if (number > 0) {
    name.append('-');
    name.appendLong(number);
  }
  return name;
}

// Whether the name is free or the user's own directory, looked at without making anything.
bool isFreeOrOwn(int parent, int32_t number) {
  struct stat status;
  if (fstatat(parent, ownDirectoryName(number).data, &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  return isPrivate(status);
}

// The number of the name that the search takes: the name without a number when it is free or the user's
// own, else the first past the run of names that others hold after it, found by doubling and halving, so
// that the looks grow with the logarithm of the names held, not with their number. Where others hold names
// with gaps between them it is a free one that every start finds alike. -1 when others hold every name it
// looks at.
int32_t searchedNumber(int parent) {
  if (isFreeOrOwn(parent, 0)) return 0;
  int32_t held = 0;
  int32_t candidate = 1;
  while (!isFreeOrOwn(parent, candidate)) {
    if (candidate == INT32_MAX) return -1;
    held = candidate;
    candidate = candidate > INT32_MAX / 2 ? INT32_MAX : candidate * 2;
  }
  while (candidate - held > 1) {
    const int32_t middle = held + (candidate - held) / 2;
    if (isFreeOrOwn(parent, middle)) {
      candidate = middle;
    } else {
      held = middle;
    }
  }
  return candidate;
}

// Opens the own directory `name` in `parent`, made owner-only when missing and `mayMake`. -1 when it is not
// the user's: `error` is 0 when another user (or a file, or a link) holds the name, else why it could not be
// made or opened.
int openOrMakeOwn(int parent, const YString& name, bool mayMake, int& error) {
  error = 0;
  struct stat status;
  if (fstatat(parent, name.data, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (!mayMake) return -1;
    // Exactly owner-only, whatever the umask. The parent is checked, so nobody else can have put anything
    // in the place of the new directory.
    if (mkdirat(parent, name.data, 0700) == 0) {
      fchmodat(parent, name.data, 0700, 0);
    } else if (errno != EEXIST) {
      error = errno;
      return -1;
    }
  } else if (!isPrivate(status)) {
    return -1;
  }
  const int fd = openDirectoryAt(parent, name.data);
  if (fd < 0) {
    if (errno != ENOTDIR && errno != ELOOP && errno != EACCES) error = errno;
    return -1;
  }
  if (fstat(fd, &status) == 0 && isPrivate(status)) return fd;
  ::close(fd);
  return -1;
}

// How often the search runs again when another user takes the name it found before it is made.
constexpr int32_t searchAttempts = 16;

}  // namespace

CheckedDirectory openOwnDirectoryIn(const YString& base, YString* refusal) {
  CheckedDirectory parent = openCheckedDirectory(base, 0, refusal);
  CheckedDirectory own;
  if (!parent.isOpen()) return own;
  FoundOwnDirectory& found = foundOwnDirectory();
  const std::lock_guard<std::mutex> searching(found.guard);
  // The directory recorded in the agent home comes first, so that every process of the user finds the
  // one that the first chose, whatever names others have freed since; without a record, the one that this
  // process found last. Either may have been removed by a cleaner of the directory: then the search takes
  // a name anew.
  OwnDirectoryRecord record(parent.fd);
  const int32_t remembered =
      record.number() > 0 ? record.number() : (found.parent.equals(parent.path()) ? found.number : 0);
  int32_t number = remembered;
  int error = 0;
  int fd = openOrMakeOwn(parent.fd, ownDirectoryName(number), number == 0, error);
  for (int32_t attempt = 0; fd < 0 && error == 0 && attempt < searchAttempts; attempt++) {
    const int32_t searched = searchedNumber(parent.fd);
    if (searched < 0) break;
    number = searched;
    fd = openOrMakeOwn(parent.fd, ownDirectoryName(number), true, error);
  }
  if (fd < 0) {
    if (refusal != nullptr) {
      *refusal = ownDirectoryName(number) + " cannot be made: " + std::strerror(error != 0 ? error : ENOSPC);
    }
    return own;
  }
  if (number != record.number()) record.store(number);
  found.parent = parent.path();
  found.number = number;
  own.fd = fd;
  own.opened = true;
  own.usersOwn = true;
  own.directoryPath = parent.pathOf(ownDirectoryName(number));
  return own;
}

CheckedDirectory openOwnPlaceIn(CheckedDirectory directory, YString* refusal) {
  if (!directory.isOpen() || directory.isUsersOwn()) return directory;
  return openOwnDirectoryIn(directory.path(), refusal);
}

bool isUsersPlaceInHome(const YString& home, const YString& path, bool create) {
  const CheckedDirectory checkedHome = openCheckedDirectory(home, 0, nullptr);
  struct stat status;
  const bool othersMayWrite = checkedHome.isOpen() && fstat(checkedHome.descriptor(), &status) == 0 &&
                              (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return !othersMayWrite || openCheckedDirectory(path, create ? 0700 : 0, nullptr).isUsersOwn();
}
