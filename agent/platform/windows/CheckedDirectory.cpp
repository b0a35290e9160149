/*
 * Gives the agent's directory checks on Windows: a checked directory holds only a full path and
 * two flags, opened and usersOwn, and every file operation rebuilds the file's path from them with
 * pathOf. openCheckedDirectory fills both the path and the opened flag, and every other operation
 * answers false, -1 or nothing while the flag is clear. Opening succeeds whenever the resolved
 * path is a directory; openOwnDirectoryIn marks any such directory as the user's own, and the
 * place checks below accept what they are given.
 */
#include "agent/platform/CheckedDirectory.h"

#include <windows.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include "agent/platform/Files.h"
#include "agent/platform/TempFiles.h"
#include "agent/platform/windows/WideText.h"

// The directories the agent uses on Windows (the user's temporary directory, the data directory's
// folders) are guarded by their access lists: a checked directory is its path, and its files are reached
// by path.

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// Missing paths give INVALID_FILE_ATTRIBUTES and so count as not plain, like directories, reparse
// points and devices.
bool isPlainFile(const YString& path) {
  const DWORD attributes = GetFileAttributesW(wideData(toWideString(path)));
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

// Creates each missing directory of the path in turn; a leading drive or share is never created.
void createMissing(const YString& path) {
  // For "C:\a\b" (length 6) the prefixes tried are "C:" at i=2, skipped for its colon, then "C:\a"
  // at i=4 and the whole path at i=6, since i reaches the length.
  for (int32_t i = 1; i <= path.length; i++) {
    if (i < path.length && !isSeparator(path.data[i])) continue;
    const YString prefix = path.substring(0, i);
    if (prefix.length > 0 && prefix.data[prefix.length - 1] != ':' && !isDirectory(prefix)) createDirectory(prefix);
  }
}

}  // namespace

CheckedDirectory::~CheckedDirectory() { close(); }

// The source is left not opened, so its remaining calls fail.
CheckedDirectory::CheckedDirectory(CheckedDirectory&& other) noexcept
    : opened(other.opened), usersOwn(other.usersOwn), fd(-1), directoryPath(static_cast<YString&&>(other.directoryPath)) {
  other.opened = false;
}

CheckedDirectory& CheckedDirectory::operator=(CheckedDirectory&& other) noexcept {
  if (this != &other) {
    opened = other.opened;
    usersOwn = other.usersOwn;
    directoryPath = static_cast<YString&&>(other.directoryPath);
    other.opened = false;
  }
  return *this;
}

// Closing only clears the flags; the path stays, but no call uses it while the directory is not
// opened.
void CheckedDirectory::close() {
  opened = false;
  usersOwn = false;
}

YString CheckedDirectory::pathOf(const YString& name) const {
  YString path(directoryPath);
  path.append('\\');
  path.append(name);
  return path;
}

int32_t CheckedDirectory::openOwnFile(const YString& name) const {
  // The attribute check comes first, so a directory, link or device under the name is never
  // opened; _SH_DENYNO lets other processes keep reading and writing it.
  if (!opened || !isPlainFile(pathOf(name))) return -1;
  int file = -1;
  return _wsopen_s(&file, wideData(toWideString(pathOf(name))), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                   0) == 0
             ? file
             : -1;
}

int32_t CheckedDirectory::createPrivateFile(const YString& name, bool& exists) const {
  exists = false;
  return opened ? ::createPrivateFile(pathOf(name), exists) : -1;
}

bool CheckedDirectory::replaceFile(const YString& from, const YString& to) const {
  // MOVEFILE_REPLACE_EXISTING lets a temporary file take the place of an existing one in a single
  // call.
  return opened && MoveFileExW(wideData(toWideString(pathOf(from))), wideData(toWideString(pathOf(to))),
                               MOVEFILE_REPLACE_EXISTING) != 0;
}

bool CheckedDirectory::deleteOwnFile(const YString& name) const {
  return opened && isPlainFile(pathOf(name)) && deleteFile(pathOf(name));
}

bool CheckedDirectory::hasEntry(const YString& name) const {
  return opened && GetFileAttributesW(wideData(toWideString(pathOf(name)))) != INVALID_FILE_ATTRIBUTES;
}

void CheckedDirectory::listNames(YVector<YString>& names, int32_t limit) const {
  if (!opened) return;
  YVector<YString> all;
  listDirectory(pathOf(YString("")), all);
  // The limit counts names already in the vector, so a full vector gains nothing.
  for (int32_t i = 0; i < all.size && names.size < limit; i++) {
    if (!all[i].equals(".") && !all[i].equals("..")) names.add(all[i]);
  }
}

CheckedDirectory openCheckedDirectory(const YString& path, int32_t createMode, YString* refusal) {
  CheckedDirectory directory;
  YString full = getFullPath(path);
  while (full.length > 3 && isSeparator(full.data[full.length - 1])) full = full.substring(0, full.length - 1);
  // Any nonzero mode only asks for creation; the mode itself is not applied here.
  if (createMode != 0) createMissing(full);
  if (!isDirectory(full)) {
    if (refusal != nullptr) *refusal = YString("cannot be opened as a directory");
    return directory;
  }
  directory.opened = true;
  directory.directoryPath = full;
  return directory;
}

CheckedDirectory openOwnDirectoryIn(const YString& base, YString* refusal) {
  CheckedDirectory own = openCheckedDirectory(base, 0, refusal);
  own.usersOwn = own.isOpen();
  return own;
}

CheckedDirectory openOwnPlaceIn(CheckedDirectory directory, YString*) { return directory; }

bool isUsersPlaceInHome(const YString&, const YString&, bool) { return true; }
