#include "agent/capture/PendingSnapshotFile.h"

#include <cstring>

#include "agent/platform/CheckedDirectory.h"
#include "agent/platform/Directories.h"
#include "agent/platform/Files.h"
#include "agent/platform/Processes.h"
#include "agent/platform/TempFiles.h"
#include "agent/support/Log.h"
#include "agent/support/YVector.h"

namespace {

constexpr const char* writerTag = ".tallyscope-";
constexpr const char* temporaryExtension = ".tmp";
constexpr int32_t nameAttempts = 100;
// How many entries of a directory the start looks at, so that a huge one costs it little.
constexpr int32_t abandonedSweepLimit = 100000;

// The digits at `at` in `name`, advancing `at` past them; -1 when there are none.
int64_t digitsAt(const YString& name, int32_t& at) {
  int64_t value = 0;
  const int32_t start = at;
  while (at < name.length && name.data[at] >= '0' && name.data[at] <= '9' && at - start < 10) {
    value = value * 10 + (name.data[at++] - '0');
  }
  return at > start ? value : -1;
}

// The pid of the writer of a temporary snapshot file or of one of its side files, named
// "...<tag><pid>-<n>.tmp" and then nothing or ".arrays" and digits; -1 for any other name.
int64_t writerOf(const YString& name) {
  const YString tag(writerTag);
  int32_t start = name.length - tag.length;
  while (start > 0 && std::memcmp(name.data + start, tag.data, size_t(tag.length)) != 0) start--;
  if (start <= 0) return -1;
  int32_t at = start + tag.length;
  const int64_t pid = digitsAt(name, at);
  if (pid <= 0 || at >= name.length || name.data[at++] != '-' || digitsAt(name, at) < 0) return -1;
  const YString rest = name.substringFrom(at);
  if (rest.equals(temporaryExtension)) return pid;
  const YString arrays = YString(temporaryExtension) + ".arrays";
  if (!rest.startsWith(arrays)) return -1;
  at += arrays.length;
  if (at < name.length) digitsAt(name, at);
  return at == name.length ? pid : -1;
}

}  // namespace

PendingSnapshotFile::PendingSnapshotFile(const YString& path) : path(path) {
  if (isSpecialFile(path)) {
    written = path;
    fd = openFileForWrite(path);
    regular = fd >= 0 && ::isRegularFile(fd);
    settled = true;
    return;
  }
  for (int32_t attempt = 0; attempt < nameAttempts; attempt++) {
    YString name = path + writerTag;
    name.appendLong(int64_t(getOwnPid()));
    name.append('-');
    name.appendLong(attempt);
    name.append(temporaryExtension);
    bool exists = false;
    fd = createPrivateFile(name, exists);
    if (fd >= 0) {
      written = name;
      return;
    }
    if (!exists) break;
  }
  settled = true;
}

PendingSnapshotFile::~PendingSnapshotFile() {
  if (fd >= 0) closeFile(fd);
  remove();
}

int32_t PendingSnapshotFile::takeDescriptor() {
  const int32_t taken = fd;
  fd = -1;
  return taken;
}

bool PendingSnapshotFile::putInPlace() {
  if (settled) return written.equals(path);
  settled = moveFileOver(written, path);
  return settled;
}

bool PendingSnapshotFile::remove() {
  if (settled) return false;
  settled = deleteFile(written);
  return settled;
}

void removeAbandonedSnapshotFiles(const YString& directory) {
  const CheckedDirectory checked = openCheckedDirectory(directory.length > 0 ? directory : getCurrentDir(), 0, nullptr);
  YVector<YString> names;
  checked.listNames(names, abandonedSweepLimit);
  for (int32_t i = 0; i < names.size; i++) {
    const int64_t writer = writerOf(names[i]);
    if (writer > 0 && writer <= INT32_MAX && !isProcessRunning(uint32_t(writer)) && checked.deleteOwnFile(names[i])) {
      logMessage(YString("removed ") + checked.pathOf(names[i]) + ", left by a snapshot writer that ended");
    }
  }
}
