#pragma once

#include "agent/support/YString.h"

#ifdef _WIN32
constexpr char pathSeparator = '\\';
#else
constexpr char pathSeparator = '/';
#endif

// The home directory of the process's user; "C:\" on Windows and "/" on Linux when it cannot be found.
YString getUserProfileDir();
// The machine-wide data directory that every user can reach: the environment's "ProgramData"; on Linux
// "/tmp" when that is not set, and on Windows then empty.
YString getProgramDataDir();
// The temporary directory, ending with a separator; empty on failure.
YString getTempDir();
// A directory of the current user's own in the temporary directory, ending with a separator, where no
// other user can place or replace a file. On Linux "tallyscope-<uid>" there, made owner-only when missing
// and used only when it is a real directory (not a symlink) of this user that nobody else can write into;
// when another user holds that name, a new directory of a unique name beside it. On Windows the
// temporary directory, which is the user's own. Empty on failure.
YString getOwnTempDir();
// The current working directory; empty on failure.
YString getCurrentDir();
// The full path of the module that holds the agent's code; empty on failure.
YString getAgentLibraryPath();
