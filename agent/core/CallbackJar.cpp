#include "agent/core/CallbackJar.h"

#include <algorithm>

#include "agent/platform/CheckedDirectory.h"
#include "agent/platform/Directories.h"
#include "agent/platform/Files.h"
#include "agent/platform/InterProcessMutex.h"
#include "agent/platform/Processes.h"
#include "agent/state/CallbackJarData.h"
#include "agent/state/Options.h"
#include "agent/support/AgentDirectories.h"
#include "agent/support/FileUtils.h"
#include "agent/support/Log.h"

namespace {

// Serialises the check and the writing of the file among agents that share its directory: the user's
// own agents in a directory of the user's own (on Linux always), every agent of the machine in a "tmpdir"
// that others share (on Windows).
constexpr const char* SHARED_JAR_MUTEX_NAME = "Global\\BRANTEL MUTEX6 G";
constexpr const char* OWN_JAR_MUTEX_NAME = "Local\\BRANTEL MUTEX6 G";
// Checking and writing the archive takes a peer far less; a longer hold is a stopped process or another
// user's doing.
constexpr int32_t JAR_MUTEX_WAIT_MS = 10000;
constexpr const char* TMPDIR_ADVICE =
    "; to set alternate location for the file, use startup option 'tmpdir=<directory>'. To learn how to specify "
    "a startup option, read the section \"Start-up options\" of the agent's README.md";

bool sameBytes(const YVector<unsigned char>& a, const YVector<unsigned char>& b) {
  return a.size == b.size && std::equal(a.data, a.data + a.size, b.data);
}

// Whether the file holds exactly the archive. Only the user's own regular file counts: a file of
// another user, or a symlink, in a shared directory is never read, let alone run.
enum class ExistingJar { Missing, Identical, Different };
ExistingJar examineExistingJar(const CheckedDirectory& directory, const YVector<unsigned char>& archive) {
  const FileDescriptorGuard file(directory.openOwnFile(CALLBACK_JAR_NAME));
  if (file.fd < 0) return ExistingJar::Missing;
  YVector<unsigned char> bytes;
  readFdFully(file.fd, &bytes);
  return sameBytes(bytes, archive) ? ExistingJar::Identical : ExistingJar::Different;
}

// Writes the archive to a new file of a unique name beside its place, checks that every byte went out,
// and moves it into place in one step: no other JVM ever sees a partial archive, and one that still has
// the old file open goes on reading the old file.
bool writeJarInPlace(const CheckedDirectory& directory, const YVector<unsigned char>& archive) {
  for (int32_t attempt = 0; attempt < 100; attempt++) {
    YString temporary(CALLBACK_JAR_NAME);
    temporary.append(".");
    temporary.appendLong(getOwnPid());
    temporary.append(".");
    temporary.appendLong(attempt);
    temporary.append(".tmp");
    bool exists = false;
    const int32_t fd = directory.createPrivateFile(temporary, exists);
    if (fd < 0) {
      if (exists) continue;
      return false;
    }
    const bool written = writeFile(fd, archive.data, archive.size);
    closeFile(fd);
    if (written && directory.replaceFile(temporary, CALLBACK_JAR_NAME)) return true;
    directory.deleteOwnFile(temporary);
    return false;
  }
  return false;
}

// The directory of "tmpdir" (made when it does not exist yet, as "dir" and "logdir" are; where others
// share it, the user's own directory in it, since another user's archive may hold the name there), or else
// a directory of the user's own in the temporary directory, or in the machine's one when other users can
// change the first. Not open, the refusal logged, when there is none that only the user can change: the
// JVM reads the archive by its path, which must lead to what was checked when the JVM opens it.
CheckedDirectory openJarDirectory() {
  const Options& options = globalOptions();
  YString refusal;
  if (options.tmpDir.length > 0) {
    CheckedDirectory given = openOwnPlaceIn(openCheckedDirectory(options.tmpDir, 0755, &refusal), &refusal);
    if (!given.isOpen()) {
      logMessage(YString("error: tmpdir ") + options.tmpDir + ": " + refusal);
      logStartRefusal(YString("Cannot start: failed to create jar file: ") +
                      makeTempFilePath(options.tmpDir, CALLBACK_JAR_NAME) + TMPDIR_ADVICE);
    }
    return given;
  }
  const YString temporary = getTempDir();
  CheckedDirectory own = openOwnDirectoryIn(temporary, &refusal);
  if (own.isOpen()) return own;
  const YString shared = getSharedTempDir();
  if (!shared.equals(temporary)) {
    logMessage(YString("warning: no directory of the user's own for the jar file in ") + temporary + ": " + refusal +
               "; trying " + shared);
    own = openOwnDirectoryIn(shared, &refusal);
    if (own.isOpen()) return own;
  }
  logMessage(YString("error: no directory of the user's own for the jar file in ") + shared + ": " + refusal);
  logStartRefusal(YString("Cannot start: failed to create a directory of the user's own in ") + shared +
                  TMPDIR_ADVICE);
  return own;
}

}  // namespace

YVector<unsigned char> assembleCallbackJar() {
  YVector<unsigned char> archive(int32_t(callbackJarChunkSizes[0]) * callbackJarChunkCount);
  for (int32_t i = 0; i < callbackJarChunkCount; i++) {
    archive.addRange(callbackJarChunks[i], int32_t(callbackJarChunkSizes[i]));
  }
  return archive;
}

YString extractCallbackJar() {
  const Options& options = globalOptions();
  const YString given = options.getStringOption("_agent_cp");
  if (given.length > 0) return given;

  const CheckedDirectory directory = openJarDirectory();
  if (!directory.isOpen()) return YString();
  const YVector<unsigned char> archive = assembleCallbackJar();
  // Only a directory that others share needs the machine-wide mutex; anyone can hold that one, so it is
  // waited for only so long. Going on without either is safe: only the user's own identical file is
  // reused, and a new one is written under a unique name and moved into place whole.
  const char* mutexName = directory.isUsersOwn() ? OWN_JAR_MUTEX_NAME : SHARED_JAR_MUTEX_NAME;
  InterProcessMutex mutex(mutexName);
  if (!mutex.isValid()) {
    logMessage(YString("warning: cannot create or open the mutex \"") + mutexName +
               "\"; the jar file is checked and written without it");
  }
  InterProcessMutexLock locked(&mutex, JAR_MUTEX_WAIT_MS);
  if (!locked.held()) {
    logMessage(YString("warning: the mutex \"") + mutexName + "\" was not granted within " +
               YString(int64_t(JAR_MUTEX_WAIT_MS / 1000)) + " s; the jar file is checked and written without it");
  }

  const YString path = directory.pathOf(CALLBACK_JAR_NAME);
  switch (examineExistingJar(directory, archive)) {
    case ExistingJar::Identical:
      logMessage(YString("Reusing existing jar file: ") + path);
      return path;
    case ExistingJar::Different:
      if (options.hasOption("_skip_callback_jar_verification")) {
        logMessage(YString("_skip_callback_jar_verification specified, using provided jar file: ") + path);
        return path;
      }
      logMessage(YString("Jar file exists but has wrong size or content: ") + path);
      break;
    case ExistingJar::Missing:
      break;
  }

  if (!writeJarInPlace(directory, archive)) {
    logStartRefusal(YString("Cannot start: failed to create jar file: ") + path + TMPDIR_ADVICE);
    return YString();
  }
  logMessage(YString("Jar file created: ") + path);
  const FileDescriptorGuard check(directory.openOwnFile(CALLBACK_JAR_NAME));
  if (check.fd < 0) {
    logStartRefusal(YString("Cannot start: failed to open file for reading: ") + path + TMPDIR_ADVICE);
    return YString();
  }
  return path;
}
