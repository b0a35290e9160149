#pragma once

#include <cstdint>

#include "agent/platform/CheckedDirectory.h"
#include "agent/support/YString.h"

// Files the agent makes in shared directories (the temporary directory) for its own use.

// Creates the file new, open for reading and writing and accessible to the owner alone (on Windows, as
// the directory's inherited access list allows). Nothing that is already at the path is opened or
// followed, a symlink included: then the result is -1 and `exists` is true. Any other failure gives -1
// with `exists` false.
int32_t createPrivateFile(const YString& path, bool& exists);

// Marks the file open on `fd`, a file that this process writes, as in use for as long as any descriptor of
// it stays open, so that removeFileOfEndedWriter leaves it alone whatever process namespace looks: on Linux
// an exclusive `flock`; on Windows the share mode of the agent's files already keeps them while open.
// False when it cannot be marked, or when the file was removed before it was (a sweep may have taken a
// new file for an ended writer's): a writer then makes another.
bool holdWriterLock(int32_t fd);
// Removes the entry `name` of the directory when it is a regular file of the user's own that no writer
// holds any more (see holdWriterLock); true when it was removed.
bool removeFileOfEndedWriter(const CheckedDirectory& directory, const YString& name);
