#pragma once

#include <cstdint>

#include "agent/support/YString.h"

// A snapshot file while it is written. Its bytes go to a new file beside it, owner-only as the JVM's own
// heap dump is (a snapshot may hold the whole heap), under a temporary name that says which process writes
// it: "<path>.tallyscope-<pid>-<n>.tmp", and side files the writer makes beside that one start with that
// name. Only once whole is it moved to `path`, so that a process killed meanwhile leaves nothing under the
// snapshot's name, and the next start of an agent removes what it left. A path that names a device or a
// pipe is written where it is.
class PendingSnapshotFile {
 public:
  explicit PendingSnapshotFile(const YString& path);
  // Removes the temporary file unless it was moved into place.
  ~PendingSnapshotFile();
  PendingSnapshotFile(const PendingSnapshotFile&) = delete;
  PendingSnapshotFile& operator=(const PendingSnapshotFile&) = delete;

  // The descriptor open for writing, now the caller's to close; -1 when no file could be opened.
  int32_t takeDescriptor();
  // Where the bytes go until the file is in place.
  const YString& writtenPath() const { return written; }
  // Whether the bytes go to a regular file (not a device or a pipe).
  bool isRegularFile() const { return regular; }
  // Moves the file to its path; true when it lies there.
  bool putInPlace();
  // Removes the temporary file; true when it is gone. A file written where it is stays.
  bool remove();

 private:
  YString path;
  YString written;
  int32_t fd = -1;
  bool regular = true;
  bool settled = false;  // in place or removed
};

// Removes, in `directory` (the working directory when empty), the temporary snapshot files and their side
// files that processes left behind when they were killed while writing: those of the user's own whose
// process has ended. Only a directory that nobody but root and the user can change is looked at.
void removeAbandonedSnapshotFiles(const YString& directory);
