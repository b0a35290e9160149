#include "agent/core/ExitSnapshot.h"

#include <jvmti.h>

#include <cstdio>
#include <cstring>

#include "agent/capture/SnapshotCapture.h"
#include "agent/db/SnapshotFile.h"
#include "agent/platform/Directories.h"
#include "agent/platform/Files.h"
#include "agent/state/JvmtiEnvironments.h"
#include "agent/state/Options.h"
#include "agent/support/CallbackBarrier.h"
#include "agent/support/FileUtils.h"
#include "agent/support/JvmtiMemory.h"
#include "agent/support/Log.h"

namespace {

constexpr const char* SNAPSHOT_EXTENSION = ".snapshot";
constexpr const char* UNSAFE_CHARACTERS = "\\/<>|\":?*";

bool isPathSeparator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

// The directory as a path that a name can follow: repeated separators made one, trailing ones dropped
// unless the directory is the root, as the JDK's files have them.
YString directoryPath(const YString& directory) {
  YString path;
  for (int32_t i = 0; i < directory.length; i++) {
    const char c = directory.data[i];
    if (isPathSeparator(c) && path.length > 0 && path.data[path.length - 1] == pathSeparator) continue;
    path.append(isPathSeparator(c) ? pathSeparator : c);
  }
  if (path.length > 1 && path.data[path.length - 1] == pathSeparator) path = path.substring(0, path.length - 1);
  if (path.length > 0 && path.data[path.length - 1] != pathSeparator) path.append(pathSeparator);
  return path;
}

bool pathTaken(const YString& path) { return getFileSize(path) >= 0 || isDirectory(path) || isSpecialFile(path); }

// The JVM's working directory as its files resolve against it ("user.dir"); the process's when the JVM
// does not say.
YString jvmWorkingDirectory() {
  JvmtiText value;
  if (mainJvmti != nullptr && mainJvmti->GetSystemProperty("user.dir", value.out()) == JVMTI_ERROR_NONE &&
      value.get() != nullptr) {
    return YString(value.get());
  }
  return getCurrentDir();
}

// com.brantel.runtime.Core.writeSnapshotOnExit(J)V: the Java side's snapshot on exit. Nothing is thrown
// back: a Java exception is an object too.
void JNICALL writeSnapshotOnExit(JNIEnv* env, jclass, jlong withAllocationStacks) {
  runBarriered("ExitSnapshot", __LINE__, env, [&] {
    const Options& options = globalOptions();
    const YString path = snapshotOnExitPath(options.snapshotNameFormat, options.sessionName, options.snapshotDir,
                                            jvmWorkingDirectory(), getLocalDateTime());
    // The objects of recorded allocations carry their sites only in a memory snapshot.
    const YString refusal =
        captureSnapshotToPath(env, path, SocketHandle(0), withAllocationStacks != 0 ? snapshotMemory : 0);
    if (refusal.length == 0) {
      logMessage(YString("Snapshot on exit written: ") + path);
    } else if (refusal.startsWith(YString(snapshotWrittenElsewhere))) {
      // Something came to lie under the name meanwhile: the snapshot went to the next free one.
      const int32_t prefix = YString(snapshotWrittenElsewhere).length;
      logMessage(YString("Snapshot on exit written: ") + refusal.substringFrom(prefix));
    } else {
      logMessage(YString("error: snapshot on exit not written to ") + path + ": " + refusal);
    }
  });
}

}  // namespace

YString snapshotOnExitPath(const YString& nameFormat, const YString& sessionName, const YString& directory,
                           const YString& workingDirectory, const LocalDateTime& time) {
  char date[64];
  std::snprintf(date, sizeof(date), "%04d-%02d-%02d-%02d-%02d-%02d", int(time.year), int(time.month), int(time.day),
                int(time.hour), int(time.minute), int(time.second));
  const YString name = nameFormat.replaceAll("{sessionname}", sessionName.data).replaceAll("{date}", date);
  YString safe;
  for (int32_t i = 0; i < name.length; i++) {
    const char c = name.data[i];
    const bool unsafe = static_cast<unsigned char>(c) < ' ' || std::strchr(UNSAFE_CHARACTERS, c) != nullptr;
    safe.append(unsafe ? '-' : c);
  }
  const YString& chosen = directory.length == 0 ? workingDirectory : directory;
  if (chosen.length > 0) makeDirectories(chosen);
  const YString stem = directoryPath(chosen) + safe;
  YString path = stem + SNAPSHOT_EXTENSION;
  for (int32_t n = 2; pathTaken(path); n++) {
    path = stem + "-";
    path.appendLong(n);
    path.append(SNAPSHOT_EXTENSION);
  }
  return path;
}

void registerExitSnapshotNative(JNIEnv* env, jclass core) {
  JNINativeMethod method{const_cast<char*>("writeSnapshotOnExit"), const_cast<char*>("(J)V"),
                         reinterpret_cast<void*>(&writeSnapshotOnExit)};
  if (env->RegisterNatives(core, &method, 1) != JNI_OK) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    logMessage("error: the snapshot on exit's native is not registered");
  }
}
