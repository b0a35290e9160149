#pragma once

#include <cstdint>

#include "agent/platform/CheckedDirectory.h"
#include "agent/support/YString.h"

// Small files that say "this process is here" to other processes, and their readers.

// Creates the file `name` in the directory, readable by every user, and keeps it open for the rest of the
// process; the handle is never closed. On Windows the file is deleted when the process ends; on Linux it
// stays behind, and readers tell a leftover by its process having ended. A leftover of the user's own
// under the same name is replaced; nothing else that lies there is opened, followed or removed. -1 when
// the file cannot be created.
int64_t createProcessLifetimeFile(const CheckedDirectory& directory, const YString& name);
// Replaces the whole content of such a file; true when every byte was written.
bool replaceLifetimeFileContent(int64_t file, const YString& text);
// The content of the file `name` that the process `pid` keeps, which may hold it open, also for deletion
// on close: at most `limit` bytes, of a regular file only, never through a symlink, and on Linux only when
// the file belongs to the user who runs that process, so that nobody else's file passes for its marker.
// False when there is no such file.
bool readProcessLifetimeFile(const CheckedDirectory& directory, const YString& name, uint32_t pid, int32_t limit,
                             YString& text);
