#include "agent/capture/PendingSnapshotFile.h"

#include <chrono>
#include <cstring>
#include <random>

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
// How many numbered names the placement tries before it takes random ones: others may hold any number of
// names, and each try costs one failed link.
constexpr int32_t numberedNameLimit = 10000;
constexpr int32_t randomNameAttempts = 16;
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

// For the name of a temporary snapshot file or of one of its side files, "...<tag><pid>-<n>.tmp" and then
// nothing or ".arrays" and digits, the length of the temporary file's name; -1 for any other name.
int32_t writerFileNameLength(const YString& name) {
  const YString tag(writerTag);
  int32_t start = name.length - tag.length;
  while (start > 0 && std::memcmp(name.data + start, tag.data, size_t(tag.length)) != 0) start--;
  if (start <= 0) return -1;
  int32_t at = start + tag.length;
  const int64_t pid = digitsAt(name, at);
  if (pid <= 0 || at >= name.length || name.data[at++] != '-' || digitsAt(name, at) < 0) return -1;
  const int32_t length = at + YString(temporaryExtension).length;
  const YString rest = name.substringFrom(at);
  if (rest.equals(temporaryExtension)) return length;
  const YString arrays = YString(temporaryExtension) + ".arrays";
  if (!rest.startsWith(arrays)) return -1;
  at += arrays.length;
  if (at < name.length) digitsAt(name, at);
  return at == name.length ? length : -1;
}

// `path` with "-<suffix>" before the extension of its file name.
YString nameWithSuffix(const YString& path, const YString& suffix) {
  int32_t nameStart = path.length;
  while (nameStart > 0 && path.data[nameStart - 1] != '/' && path.data[nameStart - 1] != '\\') nameStart--;
  int32_t dot = path.length - 1;
  while (dot > nameStart && path.data[dot] != '.') dot--;
  if (dot <= nameStart) dot = path.length;
  return path.substring(0, dot) + "-" + suffix + path.substringFrom(dot);
}

// A number that no other user can foresee; the clock's where the system gives no random numbers.
uint64_t unguessableNumber() {
  try {
    std::random_device random;
    return uint64_t(random() & 0x7FFFFFFF) << 32 | random();
  } catch (...) {
    return uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) & INT64_MAX;
  }
}

YString numberText(uint64_t value) {
  YString text;
  text.appendLong(int64_t(value));
  return text;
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
    if (fd >= 0 && holdWriterLock(fd)) {
      written = name;
      return;
    }
    if (fd >= 0) {
      closeFile(fd);
      fd = -1;
    } else if (!exists) {
      break;
    }
  }
  settled = true;
}

// Removed before its lock goes with the descriptor.
PendingSnapshotFile::~PendingSnapshotFile() {
  remove();
  if (fd >= 0) closeFile(fd);
}

int32_t PendingSnapshotFile::takeDescriptor() { return fd >= 0 ? duplicateFile(fd) : -1; }

bool PendingSnapshotFile::putInPlace() {
  if (settled) {
    if (written.equals(path)) placed = path;
    return placed.length > 0;
  }
  for (int32_t attempt = 1; attempt <= numberedNameLimit + randomNameAttempts; attempt++) {
    const YString name = attempt == 1 ? path
                                      : nameWithSuffix(path, numberText(attempt <= numberedNameLimit
                                                                            ? uint64_t(attempt)
                                                                            : unguessableNumber()));
    const Placement placement = attempt == 1 ? placeFileOverOwn(fd, written, name) : placeFileAsNew(fd, written, name);
    if (placement == Placement::taken) continue;
    if (placement == Placement::placed) {
      placed = name;
      settled = true;
    }
    break;
  }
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
  // Temporary files first, then the side files of those that are gone: a writer makes a side file while it
  // holds its temporary file, and has not yet locked the side file when it was just made.
  for (int32_t i = 0; i < 2 * names.size; i++) {
    const YString& name = names[i % names.size];
    const int32_t length = writerFileNameLength(name);
    const bool side = length < name.length;
    if (length < 0 || side != (i >= names.size) || (side && checked.hasEntry(name.substring(0, length)))) continue;
    if (removeFileOfEndedWriter(checked, name)) {
      logMessage(YString("removed ") + checked.pathOf(name) + ", left by a snapshot writer that ended");
    }
  }
}
