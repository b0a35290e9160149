#pragma once

#include <jni.h>

#include <cstdint>

#include "agent/platform/Sockets.h"
#include "agent/support/YString.h"

// What the capture answers, followed by the path, when the snapshot was written whole but something
// already lay at its path: it then lies under the next free name (see PendingSnapshotFile).
constexpr const char* snapshotWrittenElsewhere = "The name is taken; snapshot written to ";

// Captures a snapshot of the database into the file at `path` (see PendingSnapshotFile: it lies there,
// owner-only, once whole), under "ourLock" and with every other Java thread suspended (unless the agent
// could not ask for suspension). Progress messages go to `clientSocket` (0: none). Null on success, else
// the reason as a Java string (snapshotWrittenElsewhere and the path for a snapshot under another name). A file whose writing failed is deleted unless the hidden option
// "_keep_broken" is given; a failure that leaves the capture as a fatal error resumes the threads and
// deletes the file the same way.
jstring captureSnapshotToFile(JNIEnv* env, jstring path, int32_t clientSocket, int64_t flags);

// The same for a path in the agent's own text: the reason, empty on success.
YString captureSnapshotToPath(JNIEnv* env, const YString& path, SocketHandle clientSocket, int64_t flags);
