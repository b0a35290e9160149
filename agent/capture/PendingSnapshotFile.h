#pragma once

#include <cstdint>

#include "agent/support/YString.h"

// A snapshot file while it is written. Its bytes go to a new file beside it, owner-only as the JVM's own
// heap dump is (a snapshot may hold the whole heap), under a temporary name that says which process writes
// it: "<path>.tallyscope-<pid>-<n>.tmp", and side files the writer makes beside that one start with that
// name. The writer holds a lock on each for their whole life (holdWriterLock), which tells every other
// process that they are in use. Only once whole is the file given the snapshot's name, never in the place
// of a link or of another user's file: a process killed meanwhile leaves nothing under the snapshot's
// name, the next start of an agent removes what it left, and another user's file or link under the name
// costs the snapshot only its name. A path that names a device or a pipe is written where it is.
class PendingSnapshotFile {
 public:
  explicit PendingSnapshotFile(const YString& path);
  // Removes the temporary file unless it was given its name.
  ~PendingSnapshotFile();
  PendingSnapshotFile(const PendingSnapshotFile&) = delete;
  PendingSnapshotFile& operator=(const PendingSnapshotFile&) = delete;

  // A descriptor open for writing, now the caller's to close; -1 when no file could be opened.
  int32_t takeDescriptor();
  // The descriptor that stays open on the file until it is in place, for every pass after the first: the
  // file's path may lead elsewhere by then where others can change the directory. -1 when none is open.
  int32_t descriptor() const { return fd; }
  // Where the bytes go until the file is in place.
  const YString& writtenPath() const { return written; }
  // Whether the bytes go to a regular file (not a device or a pipe).
  bool isRegularFile() const { return regular; }
  // Gives the file the snapshot's path, in the place of a regular file of the user's own that lies there
  // (a snapshot written anew), or, when anything else lies there, the first free one of
  // "<stem>-2<extension>", "<stem>-3<extension>", ... (the extension being what follows the file name's
  // last dot), as the Java side picks a name; then, should others hold all of those, a name with a
  // random number. True when it lies at placedPath().
  bool putInPlace();
  // Where the file lies once in place; empty before.
  const YString& placedPath() const { return placed; }
  // Removes the temporary file; true when it is gone. A file written where it is stays.
  bool remove();

 private:
  YString path;
  YString written;
  YString placed;
  int32_t fd = -1;
  bool regular = true;
  bool settled = false;  // in place or removed
};

// Removes, in `directory` (the working directory when empty), the temporary snapshot files and their side
// files that processes left behind when they were killed while writing: those of the user's own that no
// writer holds, whatever process namespace it runs in. Only a directory that nobody but root and the user
// can change is looked at.
void removeAbandonedSnapshotFiles(const YString& directory);
