#pragma once

#include "agent/support/YString.h"
#include "agent/support/YVector.h"

// The agent's Java side travels inside the library as one stored JAR. Start-up writes it to the
// directory of "tmpdir" (on Linux, where others share it, to the user's own directory in it), or else to
// a directory of the user's own in the temporary directory (or reuses the identical file already there),
// and puts it on the boot class path.

// The file name carries the archive's date stamp.
constexpr const char* CALLBACK_JAR_NAME = "bzp202106281002.jar";

// The embedded archive's bytes.
YVector<unsigned char> assembleCallbackJar();

// The path of the archive file, or the empty text when it cannot be provided (the reason is logged).
// "_agent_cp" names the class path to use instead, unchanged. The file lies in a directory that only the
// user (and the administrator) can change, so the path that the JVM opens later leads to the file
// checked here; when there is no such directory the agent does not start. Agents that share the
// directory exclude each other under a mutex (machine-wide only where the directory is shared), so one
// writes while the others wait and then reuse its file; a mutex held past a bounded wait is passed by.
YString extractCallbackJar();
