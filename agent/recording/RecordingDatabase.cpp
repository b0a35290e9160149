/*
 * Installs the database's hooks first, then opens the database and gives it four shared special
 * thread entries, the start properties and the line pseudo-method. Three of those entries join the
 * registry's live threads under "ourLock"; the oldest-finished entry is left out and instead names
 * ended threads in the thread-frame index.
 */
#include "agent/recording/RecordingDatabase.h"

#include "agent/db/DB.h"
#include "agent/db/DatabaseHooks.h"
#include "agent/recording/FrameTree.h"
#include "agent/recording/JavaObjectMaps.h"
#include "agent/recording/MethodStore.h"
#include "agent/recording/ThreadEvents.h"
#include "agent/recording/ThreadInfo.h"
#include "agent/recording/ThreadRegistry.h"
#include "agent/support/Log.h"
#include "agent/support/NamedLocks.h"

namespace {

ThreadInfo* makeSpecialEntry(DB& database, const char* name) {
  // Marked shared, so noteMadeBy keeps no list of object numbers for these entries, since they
  // never end.
  ThreadInfo* entry = new ThreadInfo(YString(name), YString(), 0, 0, nullptr, false);
  entry->shared = true;
  entry->updateThreadRecordName(&database);
  return entry;
}

}  // namespace

void createDatabase(int32_t telemetryLimit) {
  installBufferedRowsReplay(processAllThreadEvents);
  installRowKeyRelease(forgetLiveObjectId);
  installEventFrameChoice(getOuterFrameOfMarkedRun);
  DB& database = openDatabase(telemetryLimit);

  oldestFinishedThreads = makeSpecialEntry(database, "<Oldest finished threads>");
  database.threadFrameIndex.endedThreadsNumber = oldestFinishedThreads->threadNumber;
  vmStartThread = makeSpecialEntry(database, "VM Start");
  unretrievedThread = makeSpecialEntry(database, "<Thread could not be retrieved>");
  unknownThread = makeSpecialEntry(database, "<unknown>");
  {
    // Live threads are keyed by each entry's pointer value.
    YCriticalSectionLock held(&ourLock(), "DB:107");
    YSet<int64_t>& live = threadRegistry().liveThreads;
    for (ThreadInfo* entry : {vmStartThread, unretrievedThread, unknownThread}) {
      live.add(reinterpret_cast<int64_t>(entry));
    }
  }

  addStartProperties(database);

  lineMethodId = getOrCreateMethod("own", "<<own>>", "()", "void", "", false);
  YString line("line_method: ");
  line.appendLong(lineMethodId);
  logMessage(line);

  setIdeProjectProperty(database);
}

void destroyDatabaseForTest() {
  // Each pointer is nulled after delete, so a later createDatabase starts with no stale entries.
  for (ThreadInfo** entry : {&oldestFinishedThreads, &vmStartThread, &unretrievedThread, &unknownThread}) {
    delete *entry;
    *entry = nullptr;
  }
  resetThreadRegistry();
  resetMethodStore();
  discardDatabaseForTest();
}
