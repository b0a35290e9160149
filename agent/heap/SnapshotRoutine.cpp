/*
 * Drives the writing of one snapshot: the header and table records go through a single
 * SnapshotWriter on fd. A memory snapshot then runs the HeapWalk passes in a fixed order in the
 * same writer. Once fd is closed, the value and class-reference passes work on the file through
 * `file`. The first error wins: the writer's own result, then the heap's, then each later pass,
 * and each later pass runs only while the result is still empty.
 */
#include "agent/heap/SnapshotRoutine.h"

#include <memory>

#include "agent/db/DB.h"
#include "agent/db/Generations.h"
#include "agent/db/SnapshotFile.h"
#include "agent/heap/HeapWalk.h"
#include "agent/platform/Files.h"
#include "agent/recording/TableWrite.h"
#include "agent/support/FatalError.h"
#include "agent/support/FileUtils.h"
#include "agent/support/Log.h"

namespace {

// The number of copies of the pre-advance stamp handed to the second table write.
constexpr int32_t stampSlots = 32;

void logStep(const char* text) { logWithMemoryUsage(YString(text)); }

void startSnapshotGeneration(const YCriticalSectionLock& held, JNIEnv* env, const YString& path) {
  logMessage("WSN: generation to be advanced...");
  const YString description = YString("Captured snapshot ") + fileNameOfPath(path);
  // The numbering pass that follows gives every object without a generation this one.
  startGenerationTaggedByCaller(held, env, description.data);
  logStep("WSN: generation advanced");
}

}  // namespace

YString writeSnapshot(const YCriticalSectionLock& held, JNIEnv* env, int32_t fd, SocketHandle clientSocket,
                      int64_t flags, const YString& path, const YString& filePath, int32_t file,
                      InstanceCounts* instanceCounts) {
  const bool memory = (flags & snapshotMemory) != 0;
  YString result;
  Progress progress;
  progress.clientSocket = (flags & snapshotNoProgress) != 0 ? 0 : clientSocket;
  std::unique_ptr<HeapWalk> heap(memory ? new HeapWalk(env, progress) : nullptr);
  ProgressSplitter report(progress);
  DB* database;
  YString heapError;
  {
    // Closes fd when this block ends, before the later passes map the file through `file`.
    const FileDescriptorGuard closed(fd);
    logWithMemoryUsage(YString("WSN: starting ") + path);
    database = &requireDatabase();
    SnapshotWriter writer(fd, true, byteOrderBigEndian);
    if (memory) heap->internRootKinds();
    writeSnapshotHeader(database, writer, snapshotFlagsWord(flags), snapshotFileKind);
    report.report(1);
    // Started before the tables and the heap passes, so the numbering pass in numberObjects can
    // give objects this generation.
    if (memory) startSnapshotGeneration(held, env, path);

    writer.beginSegment(agentRecordTag);
    writeDatabaseTables(held, env, database, writer, allTablesMask, 10, memory ? 15 : 90, &progress, nullptr, true,
                        instanceCounts);
    writer.endSegment();
    logStep("WSN: tables written");
    YVector<int32_t> stamps;
    // Every slot holds the stamp as it was before the advance; only the heap's table write gets
    // this list, while the database moves on to the next stamp.
    for (int32_t slot = 0; slot < stampSlots; slot++) stamps.add(database->currentStamp);
    database->currentStamp++;

    if (memory) {
      heap->numberObjects();
      heap->readThreads();
      heap->describeClasses();
      heap->countObjects(writer);
      heapError = heap->writeHeap(writer, filePath);
      writer.beginSegment(agentRecordTag);
      writeDatabaseTables(held, env, database, writer, allTablesMask, 51, 52, &progress, &stamps, true);
      writer.endSegment();
      logStep("WSN: modified tables written");
    }
    logStep("WSN: heap segment closed");
    writer.finish(result);
    // A failure of the writer itself takes precedence over the heap's error.
    if (result.length == 0) result = heapError;
  }
  if (memory && result.length == 0) result = heap->fillValues(file, filePath);
  logStep("WSN: map done");
  if (memory && result.length == 0) result = heap->appendClassReferences(file);
  // The HeapWalk is freed before the string pool is collected and before the final report.
  heap.reset();

  database->stringPool.collect(*database);
  report.report(99);
  logStep("WSN: done");
  if (result.length > 0) logWithMemoryUsage(YString("WSN: write error: ") + result);
  return result;
}
