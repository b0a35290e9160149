#pragma once

#include <cstdint>

#include "agent/support/YString.h"
#include "agent/support/YVector.h"

// A directory in which nobody but its user and the administrator can place, replace or remove anything,
// held open so that what was checked is what is used.
//
// On Linux the path is resolved once, and every directory on it from the root down must be owned by root
// or the user and writable by nobody else unless sticky: then no other user can rename a directory on
// the way or put a symlink in its place, and the path keeps leading where it led when it was checked. A
// symlink in a directory that others may write into is followed only when root or the user owns it.
// The directory stays open, and its files are reached through it, never through a symlink. On Windows,
// whose temporary and data directories are guarded by access lists, it is the path.
class CheckedDirectory {
 public:
  CheckedDirectory() = default;
  ~CheckedDirectory();
  CheckedDirectory(CheckedDirectory&& other) noexcept;
  CheckedDirectory& operator=(CheckedDirectory&& other) noexcept;
  CheckedDirectory(const CheckedDirectory&) = delete;
  CheckedDirectory& operator=(const CheckedDirectory&) = delete;

  bool isOpen() const { return opened; }
  // Whether it is the user's own, and nobody else may even write into it (on Windows: a directory from
  // openOwnDirectoryIn).
  bool isUsersOwn() const { return usersOwn; }
  // The resolved path, without a separator at its end; empty when not open.
  const YString& path() const { return directoryPath; }
  // The path of the entry `name`.
  YString pathOf(const YString& name) const;

  // Opens the entry for reading when it is a regular file of the user's own, not through a symlink and
  // without waiting on a FIFO; -1 for anything else.
  int32_t openOwnFile(const YString& name) const;
  // Creates the entry new, owner-only, open for reading and writing. Nothing already there is opened or
  // followed, a symlink included: then -1 with `exists` true. Any other failure: -1, `exists` false.
  int32_t createPrivateFile(const YString& name, bool& exists) const;
  // Puts the entry `from` in the place of `to` in one step; whoever has the old file open keeps reading
  // it. False when it was not moved.
  bool replaceFile(const YString& from, const YString& to) const;
  // Removes the entry when it is the user's own and no directory; false when it was not removed.
  bool deleteOwnFile(const YString& name) const;
  // Whether something, a symlink included, lies at the entry.
  bool hasEntry(const YString& name) const;
  // Appends the names of the first `limit` entries the directory gives, "." and ".." left out.
  void listNames(YVector<YString>& names, int32_t limit) const;

  // The descriptor of the open directory on Linux; -1 on Windows.
  int32_t descriptor() const { return fd; }

 private:
  friend CheckedDirectory openCheckedDirectory(const YString& path, int32_t createMode, YString* refusal);
  friend CheckedDirectory openOwnDirectoryIn(const YString& base, YString* refusal);
// Where the user's files go in `directory`, which other users may share: on Linux the directory itself
// when it is the user's own, else the user's own directory in it (openOwnDirectoryIn), since in a shared
// directory another user's file may already hold any name; on Windows the directory itself, which its
// access list guards. Not open, with `refusal` saying why, when there is none.
CheckedDirectory openOwnPlaceIn(CheckedDirectory directory, YString* refusal);
  void close();

  bool opened = false;
  bool usersOwn = false;
  int32_t fd = -1;
  YString directoryPath;
};

// Opens the directory at `path` as a checked directory. With a `createMode` other than 0, directories
// missing at the path's end are made with that mode, less what the umask takes, and checked as the
// others. When it
// cannot be opened, the result is not open and `refusal` (unless null) says why.
CheckedDirectory openCheckedDirectory(const YString& path, int32_t createMode, YString* refusal);
// A directory of the user's own in the checked directory `base`, which nobody else can enter: on Linux
// "tallyscope-<uid>", made owner-only when missing; while others hold that name, one of "tallyscope-<uid>-1",
// "tallyscope-<uid>-2", ... that is or can be made the user's own: the first past the run of names held,
// found in looks that grow with the logarithm of the names held, and recorded in the agent home, so that
// every start finds the same one again whatever names others free later, and no number of names held by
// others keeps the user out. On Windows `base` itself, the user's own temporary directory. Not open, with `refusal` saying why (`base` refused, or a
// name that cannot be made there and the reason), when there is none.
CheckedDirectory openOwnDirectoryIn(const YString& base, YString* refusal);
// Where the user's files go in `directory`, which other users may share: on Linux the directory itself
// when it is the user's own, else the user's own directory in it (openOwnDirectoryIn), since in a shared
// directory another user's file may already hold any name; on Windows the directory itself, which its
// access list guards. Not open, with `refusal` saying why, when there is none.
CheckedDirectory openOwnPlaceIn(CheckedDirectory directory, YString* refusal);
// Whether the directory `path` in the home `home` may hold the user's settings or log. In a home that
// others may write into (a sticky /tmp, say), another user may have made that directory first or may put
// files and links into it: there only a directory of the user's own that nobody else may write into counts,
// made so (owner-only, when `create`) when missing. In a home that nobody else can write into, or one that
// cannot be checked (it may not exist yet), any directory counts, as on Windows, whose profiles are guarded
// by their access lists.
bool isUsersPlaceInHome(const YString& home, const YString& path, bool create);
