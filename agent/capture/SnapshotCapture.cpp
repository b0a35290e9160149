#include "agent/capture/SnapshotCapture.h"

#include <jvmti.h>

#include "agent/capture/PendingSnapshotFile.h"
#include "agent/db/DB.h"
#include "agent/db/SnapshotFile.h"
#include "agent/db/WriteInProgress.h"
#include "agent/heap/SnapshotRoutine.h"
#include "agent/instrumentation/UnlinkedBootClasses.h"
#include "agent/platform/Files.h"
#include "agent/recording/CountingSupport.h"
#include "agent/recording/InstanceCounts.h"
#include "agent/recording/ThreadEvents.h"
#include "agent/recording/ThreadRegistry.h"
#include "agent/recording/TracingReplay.h"
#include "agent/state/AgentFlags.h"
#include "agent/state/JvmtiEnvironments.h"
#include "agent/state/Options.h"
#include "agent/support/FatalError.h"
#include "agent/support/JniStrings.h"
#include "agent/support/JvmtiMemory.h"
#include "agent/support/JvmtiUtils.h"
#include "agent/support/Log.h"
#include "agent/support/NamedLocks.h"
#include "agent/support/StackReads.h"
#include "agent/support/YVector.h"

namespace {

// The other Java threads, suspended while the database is written out and resumed in reverse order
// however the capture ends. No thread is suspended within a stack read: the reads take turns (see
// StackReads.h), and one stopped inside its turn would hold up the capture's own read of the threads.
class SuspendedThreads {
 public:
  explicit SuspendedThreads(JNIEnv* env) : env(env) {
    if ((agentFlags.load() & AGENT_NO_SUSPEND) != 0) return;
    JvmtiMemory<jthread, DeleteLocalRefs> threads(mainJvmti, DeleteLocalRefs{env});
    checkJvmtiError(mainJvmti->GetAllThreads(threads.countOut(), threads.out()), "Snapshoting", 57);
    const ThreadInfo* caller = getThreadRecord(env, nullptr);
    for (jthread& thread : threads) {
      if (getThreadRecord(env, thread) != caller && mainJvmti->SuspendThread(thread) == JVMTI_ERROR_NONE) {
        suspended.add(thread);
        thread = nullptr;  // the suspended list's from now on
      }
    }
  }

  ~SuspendedThreads() {
    for (int32_t i = suspended.size - 1; i >= 0; i--) {
      mainJvmti->ResumeThread(suspended[i]);
      env->DeleteLocalRef(suspended[i]);
    }
  }

  SuspendedThreads(const SuspendedThreads&) = delete;
  SuspendedThreads& operator=(const SuspendedThreads&) = delete;

 private:
  // Taken before the threads are suspended and given back once they run again.
  StackReadsHeld reads;
  JNIEnv* const env;
  YVector<jthread> suspended;
};

// Removes a snapshot file that did not come out whole, unless asked to keep it under its name. Only a
// regular file is removed: a path naming a device or a pipe stays what it was.
void deleteBrokenSnapshot(const YString& path, PendingSnapshotFile& file) {
  if (globalOptions().hasOption("_keep_broken")) {
    file.putInPlace();
    return;
  }
  if (!file.isRegularFile()) {
    logMessage(YString("broken snapshot ") + path + " is not a regular file: left alone");
    return;
  }
  logMessage(YString("deleting broken snapshot file ") + path + " - " + (file.remove() ? "OK" : "failed"));
}

// Every snapshot counts the live instances, unless a hidden option spares the snapshots that are not
// memory snapshots the heap pass.
int32_t instanceCountFlags(int64_t flags) {
  static const bool notOnPerformanceSnapshots =
      globalOptions().hasOption("_no_instance_count_on_perf_snapshot_capture");
  return (flags & snapshotMemory) == 0 && notOnPerformanceSnapshots ? 0 : 1 << tableInstanceCount;
}

}  // namespace

YString captureSnapshotToPath(JNIEnv* env, const YString& path, SocketHandle clientSocket, int64_t flags) {
  if (mainJvmti == nullptr) assertionFailed("assertion failed: value is NULL", "Snapshoting", 24);

  if ((flags & snapshotMemory) != 0) linkUnlinkedBootClasses(env);
  // Counted before "ourLock" is taken: the heap pass stops the world for a while.
  InstanceCounts instanceCounts(env, instanceCountFlags(flags));
  YCriticalSectionLock held(&ourLock(), "Snapshoting:31");
  WriteInProgress writing;
  PendingSnapshotFile file(path);
  int32_t fd = file.takeDescriptor();
  if (fd < 0) return YString("Cannot open file to write snapshot");
  YString result;
  try {
    // Also what keeps a memory snapshot's heap passes on one heap.
    SuspendedThreads suspended(env);
    requireDatabase();
    flushCallCounters(held);
    flushAllocationCounters(held);
    processAllThreadEvents(held);
    // Calls still open appear with their time so far; the rest is charged from now on.
    OpenTracedCallsCharged openCalls(true, held);
    const int32_t handedOver = fd;
    fd = -1;  // the routine closes it
    result = writeSnapshot(held, env, handedOver, clientSocket, flags, path, file.writtenPath(), file.descriptor(),
                           &instanceCounts);
  } catch (...) {
    if (fd >= 0) closeFile(fd);
    deleteBrokenSnapshot(path, file);
    throw;
  }
  if (result.length > 0) {
    deleteBrokenSnapshot(path, file);
  } else if (!file.putInPlace()) {
    result = YString("Cannot open file to write snapshot");
  } else if (!file.placedPath().equals(path)) {
    // Another user's file or link may hold the name in a directory that others share.
    logMessage(path + " is taken: snapshot written to " + file.placedPath());
    result = YString(snapshotWrittenElsewhere) + file.placedPath();
  }
  return result;
}

jstring captureSnapshotToFile(JNIEnv* env, jstring path, int32_t clientSocket, int64_t flags) {
  const YString result = captureSnapshotToPath(env, jstringToYString(env, path), clientSocket, flags);
  return result.length == 0 ? nullptr : toJavaString(env, result);
}
