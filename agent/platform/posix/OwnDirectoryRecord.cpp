#include "agent/platform/posix/OwnDirectoryRecord.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/support/AgentDirectories.h"

namespace {

// Owner-only, as a folder made in a home that others may write into must be.
constexpr int32_t folderMode = 0700;
// A record holds one number.
constexpr int32_t recordLimit = 32;

// The folder when it is the user's own and nobody else may write into it; not open otherwise.
CheckedDirectory openFolder(int32_t createMode) {
  CheckedDirectory folder = openCheckedDirectory(getSettingsDir(), createMode, nullptr);
  return folder.isUsersOwn() ? static_cast<CheckedDirectory&&>(folder) : CheckedDirectory();
}

}  // namespace

OwnDirectoryRecord::OwnDirectoryRecord(int parent) {
  // The parent's device and inode name it whatever path led there.
  struct stat status;
  if (fstat(parent, &status) != 0) return;
  name = YString("own-directory-");
  name.appendLong(int64_t(status.st_dev));
  name.append('-');
  name.appendLong(int64_t(status.st_ino));
  const CheckedDirectory folder = openFolder(0);
  const int file = folder.openOwnFile(name);
  if (file < 0) return;
  char text[recordLimit + 1];
  ssize_t length;
  do {
    length = read(file, text, recordLimit);
  } while (length < 0 && errno == EINTR);
  close(file);
  if (length <= 0) return;
  const int64_t number = YString::copyOf(text, int32_t(length)).trim().parseLong();
  if (number > 0 && number <= INT32_MAX) recorded = int32_t(number);
}

bool OwnDirectoryRecord::store(int32_t number) {
  if (name.length == 0) return false;
  const CheckedDirectory folder = openFolder(folderMode);
  if (!folder.isOpen()) return false;
  YString temporary = name + ".";
  temporary.appendLong(int64_t(getpid()));
  temporary.append(".tmp");
  bool exists = false;
  int file = folder.createPrivateFile(temporary, exists);
  if (file < 0 && exists && folder.deleteOwnFile(temporary)) file = folder.createPrivateFile(temporary, exists);
  if (file < 0) return false;
  YString text;
  text.appendLong(number);
  text.append('\n');
  const bool written = write(file, text.data, size_t(text.length)) == ssize_t(text.length);
  close(file);
  // Moved into place whole, so that a reader never sees half a number.
  if (written && folder.replaceFile(temporary, name)) {
    recorded = number;
    return true;
  }
  folder.deleteOwnFile(temporary);
  return false;
}
