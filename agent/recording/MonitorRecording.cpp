// Monitor recording: the JVM's monitor events become buffer records on the waiting thread, and their
// replay becomes "monitor" rows (see MonitorRecording.h).

#include "agent/recording/MonitorRecording.h"

#include <jvmti.h>

#include "agent/db/DB.h"
#include "agent/db/EventTable.h"
#include "agent/db/MonitorKey.h"
#include "agent/db/StringPool.h"
#include "agent/recording/AppendGuard.h"
#include "agent/recording/ExceptionRecording.h"
#include "agent/recording/FrameTree.h"
#include "agent/recording/ThreadEvents.h"
#include "agent/recording/ThreadInfo.h"
#include "agent/recording/ThreadRegistry.h"
#include "agent/recording/YNodeTree.h"
#include "agent/state/AgentFlags.h"
#include "agent/state/JvmtiEnvironments.h"
#include "agent/state/Options.h"
#include "agent/state/VmState.h"
#include "agent/support/FatalError.h"
#include "agent/support/JvmtiMemory.h"
#include "agent/support/JvmtiUtils.h"
#include "agent/support/Log.h"
#include "agent/support/NamedLocks.h"
#include "agent/support/Stopwatch.h"
#include "agent/support/YMap.h"

// The four option switches, read by readMonitorSwitches and checked on each monitor event.
MonitorSwitches monitorSwitches;

// Each table's id starts at -2. getNativeEventTableId creates the table when the id reads as
// eventTableOutOfMemory and logs the description's first line as its name.
NativeEventTable threadBlockTable{"Thread block\n4\nuptime_ns\n1\nuptime_ns.end\n1\nthread\n0\nframe\n0\n", {-2}};
NativeEventTable threadWaitTable{"Thread wait\n4\nuptime_ns\n1\nuptime_ns.end\n1\nthread\n0\nframe\n0\n", {-2}};

namespace {

// Starting capacity of both maps below.
constexpr int32_t initialMapCapacity = 1024;

// A thread's wait whose start was replayed and whose end was not yet; a start of 0 is none.
struct PendingWait {
  // The owner's sequence number, taken when the start was replayed and used as the end's row key.
  int32_t owner;
  uint64_t startNs;
};

// Both guarded by "ourLock": they are touched only by the replay, the merge and the clear.
YMap<MonitorKey, int32_t>& keyRows() {
  // A monitor key (thread, frame, owner, class tag) to the id of its "monitor" row.
  static YMap<MonitorKey, int32_t> map(initialMapCapacity);
  return map;
}
// A thread's sequence number to the wait whose end it awaits.
YMap<int32_t, PendingWait>& pendingWaits() {
  static YMap<int32_t, PendingWait> map(initialMapCapacity);
  return map;
}

// Null until setMonitorEventRowCreator stores one; with null, no probe row is opened.
std::atomic<MonitorEventRowCreator> eventRowCreator{nullptr};
// Given to getOrCreatePseudoRootFrame, which holds the no-stack frame's id there.
std::atomic<int32_t> noStackFrame{-1};

bool monitorsRun() { return (profilingFlags.load(std::memory_order_relaxed) & PROFILING_MONITORS) != 0; }

// The record of a thread whose monitor event counts, or null.
ThreadInfo* gatedThread(JNIEnv* env) {
  // Events are ignored when monitor profiling is off, when the empty-callback switch is set, when
  // the VM is dead, or when the phase is not live.
  if (!monitorsRun() || monitorSwitches.emptyCallback.load(std::memory_order_relaxed)) return nullptr;
  if (vmDead.load(std::memory_order_acquire) || phaseUntilLive() != JVMTI_PHASE_LIVE) return nullptr;
  return getThreadRecord(env, nullptr);
}

NativeEventTable& eventTableOf(bool blocked) { return blocked ? threadBlockTable : threadWaitTable; }

// The root frame that rows without a stack point at, so that they never share a frame with a real stack.
int32_t getNoStackFrame() { return getOrCreatePseudoRootFrame(noStackFrame, "<Stack not recorded>", "Monitors:noStackFrame"); }

// The sequence number of the thread that owns the monitor, 0 when none does or the owner has no record.
// Every reference the JVM hands out is given back.
int32_t getMonitorOwnerSeq(JNIEnv* env, jobject object) {
  jvmtiMonitorUsage usage{};
  checkJvmtiError(mainJvmti->GetObjectMonitorUsage(object, &usage), "Monitors", 89);
  // The waiter arrays are never read, but adopting them deletes their local references and gives
  // the arrays back when the scope ends.
  JvmtiMemory<jthread, DeleteLocalRefs> waiters(mainJvmti, DeleteLocalRefs{env});
  waiters.adopt(usage.waiters, usage.waiter_count);
  JvmtiMemory<jthread, DeleteLocalRefs> notifyWaiters(mainJvmti, DeleteLocalRefs{env});
  notifyWaiters.adopt(usage.notify_waiters, usage.notify_waiter_count);
  int32_t owner = 0;
  if (usage.owner != nullptr) {
    ThreadInfo* record = getThreadRecord(env, usage.owner);
    if (record != nullptr) owner = int32_t(record->sequenceNumber);
    // The owner's reference is deleted by hand, because it is not in an adopted array.
    env->DeleteLocalRef(usage.owner);
  }
  return owner;
}

void appendTimedRecord(ThreadInfo* thread, const AppendGuard& guard, uint32_t kind, int32_t classTag, int32_t node,
                       uint64_t timeNs, int32_t owner) {
  // Six words: kind, class tag, node, the time split into low and high halves, and the owner's
  // sequence number.
  const uint32_t words[6] = {kind, uint32_t(classTag), uint32_t(node), uint32_t(timeNs), uint32_t(timeNs >> 32),
                             uint32_t(owner)};
  thread->appendEvent(words, threadEventWords(kind), guard.replayLocks());
}

void openMonitorEventRow(JNIEnv* env, ThreadInfo* thread, bool blocked) {
  const int32_t table = getNativeEventTableId(eventTableOf(blocked));
  const MonitorEventRowCreator create = eventRowCreator.load(std::memory_order_acquire);
  // The row is 0 when the table has no id yet or no creator is set, and closeMonitorEventRow then
  // does nothing.
  thread->openMonitorRow = table >= 0 && create != nullptr ? create(env, table) : 0;
}

void closeMonitorEventRow(ThreadInfo* thread, const AppendGuard& guard, bool blocked) {
  const int32_t row = thread->openMonitorRow;
  if (row <= 0) return;
  // The row is cleared before its close record is appended, so a second exit cannot close it
  // again.
  thread->openMonitorRow = 0;
  const int32_t table = getNativeEventTableId(eventTableOf(blocked));
  if (table < 0) return;
  // The close time is agent uptime, unlike the monotonic time in the start and end records.
  const uint64_t uptime = uint64_t(stopwatchElapsedNs(agentUptimeStopwatch()));
  const uint32_t words[7] = {eventRowClose, uint32_t(table), uint32_t(row), uint32_t(uptime), uint32_t(uptime >> 32),
                             0, 0};
  thread->appendEvent(words, 7, guard.replayLocks());
}

void addToTarget(DB& database, const MonitorKey& key, int64_t total, int64_t count) {
  YMap<MonitorKey, int32_t>& rows = keyRows();
  // 0 means no row for the key yet.
  int32_t id = rows.get(key);
  MonitorRecord* target;
  if (id == 0) {
    // A new row is zeroed and takes the key before the sums are added.
    id = database.monitors.ids.allocate();
    rows.put(key, id);
    target = database.monitors.getRow(id, true);
    *target = MonitorRecord{};
    target->key = key;
  } else {
    target = database.monitors.getRow(id, true);
  }
  // The sums go onto whatever the row already holds, so several sources with one key add up.
  target->totalTime += total;
  target->count += count;
  target->stamp = database.currentStamp;
}

}  // namespace

void readMonitorSwitches() {
  const Options& options = globalOptions();
  // Each switch is set when its option is present and cleared when it is not.
  monitorSwitches.emptyCallback.store(options.hasOption("_monitors_empty_callback"));
  monitorSwitches.legacyDisable.store(options.hasOption("_monitors_legacy_disable"));
  monitorSwitches.probeEnable.store(options.hasOption("_monitors_probe_enable"));
  monitorSwitches.noStack.store(options.hasOption("_monitors_no_stack"));
}

void setMonitorEventRowCreator(MonitorEventRowCreator creator) { eventRowCreator.store(creator); }

void onMonitorWaitOrEnter(JNIEnv* env, jobject object, bool blocked) {
  ThreadInfo* thread = gatedThread(env);
  if (thread == nullptr) return;
  // The probe row is opened before the legacy check, so probe rows work even when the legacy
  // records are off.
  if (monitorSwitches.probeEnable.load(std::memory_order_relaxed)) openMonitorEventRow(env, thread, blocked);
  if (monitorSwitches.legacyDisable.load(std::memory_order_relaxed)) return;
  const int32_t owner = getMonitorOwnerSeq(env, object);
  // No start record is made when the monitor has no owner or the owner has no thread record.
  if (owner == 0) return;
  // The class tag is looked up before the append guard is made; getMonitorClassTag can take
  // "ourLock".
  const int32_t classTag = getMonitorClassTag(env, object);
  const AppendGuard guard("Monitors:enter");
  // Without stacks the record carries none; the row's frame is the no-stack frame whatever it says.
  const int32_t node =
      monitorSwitches.noStack.load(std::memory_order_relaxed) ? 0 : captureStackFrame(getThreadNodeTree(thread), env);
  appendTimedRecord(thread, guard, eventMonitorWaitStart, classTag, node, uint64_t(getMonotonicTimeNs()), owner);
}

// No owner is checked here. An end record without a replayed start is dropped by
// recordMonitorEndEvent.
void onMonitorWaitedOrEntered(JNIEnv* env, jobject object, bool blocked) {
  ThreadInfo* thread = gatedThread(env);
  if (thread == nullptr) return;
  const bool legacy = !monitorSwitches.legacyDisable.load(std::memory_order_relaxed);
  // Without legacy records the tag is not needed, so no JVMTI tag query is made.
  const int32_t classTag = legacy ? getMonitorClassTag(env, object) : 0;
  const AppendGuard guard("Monitors:exit");
  if (monitorSwitches.probeEnable.load(std::memory_order_relaxed)) closeMonitorEventRow(thread, guard, blocked);
  if (!legacy) return;
  const int32_t node = captureStackFrame(getThreadNodeTree(thread), env);
  const uint64_t now = uint64_t(getMonotonicTimeNs());
  const uint32_t words[5] = {eventMonitorWaitEnd, uint32_t(classTag), uint32_t(node), uint32_t(now),
                             uint32_t(now >> 32)};
  thread->appendEvent(words, 5, guard.replayLocks());
}

int32_t getMonitorClassTag(JNIEnv* env, jobject object) {
  jlong tag = 0;
  checkJvmtiError(monitorJvmti->GetTag(object, &tag), "Monitors", 59);
  // A tagged object already carries its class's signature id.
  if (tag != 0) return int32_t(tag);
  jclass klass = env->GetObjectClass(object);
  checkJvmtiError(monitorJvmti->GetTag(klass, &tag), "Monitors", 67);
  if (tag == 0) {
    // The class tag is checked again under the lock, so one signature id is set per class even
    // when threads race.
    YCriticalSectionLock held(&ourLock(), "Monitors:70");
    checkJvmtiError(monitorJvmti->GetTag(klass, &tag), "Monitors", 67);
    if (tag == 0) {
      JvmtiText signature;
      checkJvmtiError(mainJvmti->GetClassSignature(klass, signature.out(), nullptr), "Monitors", 74);
      tag = getStringId(signature.get(), true);
      checkJvmtiError(monitorJvmti->SetTag(klass, tag), "Monitors", 74);
    }
  }
  env->DeleteLocalRef(klass);
  // Tagging the object lets the next call return at the first GetTag. Example: the first call for
  // an object whose class signature has id 57 tags the class and then the object with 57; later
  // calls return 57 at once.
  checkJvmtiError(monitorJvmti->SetTag(object, tag), "Monitors", 78);
  return int32_t(tag);
}

int32_t getNativeEventTableId(NativeEventTable& table) {
  int32_t id = table.id.load(std::memory_order_acquire);
  // A fast path without the lock once the id has been set; the acquire load pairs with the release
  // store below.
  if (id != eventTableOutOfMemory) return id;
  YCriticalSectionLock held(&ourLock(), "Monitors:173");
  DB* database = db;
  if (database == nullptr) fatalError("db is NULL", "Monitors", 174);
  id = table.id.load(std::memory_order_relaxed);
  // Another thread may have created the table while this one waited for the lock.
  if (id != eventTableOutOfMemory) return id;
  const YString description(table.description);
  id = database->createEventTable(description);
  table.id.store(id, std::memory_order_release);
  YString message("table created in native code: \"");
  const char* text = table.description;
  while (*text != '\0' && *text != '\n') message.append(*text++);
  message.append("\" -> ");
  message.appendLong(id);
  logMessage(message);
  return id;
}

int32_t getMonitorRow(ThreadInfo* thread, int32_t classTag, int32_t node, int32_t owner) {
  if (!monitorsRun()) return 0;
  int32_t frame;
  if (monitorSwitches.noStack.load(std::memory_order_relaxed)) {
    frame = getNoStackFrame();
  } else {
    frame = thread->getFrameId(node);
    // No row is made for a node whose frame id is 0.
    if (frame == 0) return 0;
  }
  // With the no-stack switch, every event of one thread, owner and class shares a row, whatever
  // the node.
  const MonitorKey key{int32_t(thread->sequenceNumber), frame, owner, classTag};
  YMap<MonitorKey, int32_t>& rows = keyRows();
  if (const int32_t row = rows.get(key); row != 0) return row;
  DB* database = db;
  if (database == nullptr) fatalError("db is NULL", "Monitors", 120);
  const int32_t id = database->monitors.ids.allocate();
  rows.put(key, id);
  MonitorRecord& row = *database->monitors.getRow(id, true);
  row = MonitorRecord{};
  row.key = key;
  row.stamp = database->currentStamp;
  return id;
}

// A wait is pending only when its row exists; a newer start for the same thread replaces an older
// one.
void recordMonitorEvent(ThreadInfo* thread, int32_t classTag, int32_t node, int64_t startNs, int32_t owner) {
  if (getMonitorRow(thread, classTag, node, owner) == 0) return;
  pendingWaits().put(int32_t(thread->sequenceNumber), PendingWait{owner, uint64_t(startNs)});
}

void recordMonitorEndEvent(ThreadInfo* thread, int32_t classTag, int32_t node, int64_t endNs) {
  YMap<int32_t, PendingWait>& pending = pendingWaits();
  const int32_t slot = pending.indexOf(int32_t(thread->sequenceNumber));
  // An end without a pending start, or whose start was already matched, is ignored.
  if (slot < 0 || pending.values[slot].startNs == 0) return;
  const PendingWait wait = pending.values[slot];
  // The pending start is cleared first, so a start is matched with at most one end.
  pending.values[slot] = PendingWait{0, 0};
  // The row key takes the owner from the start, and the class tag and node from the end.
  const int32_t id = getMonitorRow(thread, classTag, node, wait.owner);
  if (id == 0) return;
  DB* database = db;
  if (database == nullptr) fatalError("db is NULL", "Monitors", 150);
  MonitorRecord& row = *database->monitors.getRow(id, true);
  // An end before its start wraps to a negative difference and adds no time, but the count still
  // grows. Example: a start at 1000 and an end at 1500 add 500 and one to the count.
  const int64_t waited = int64_t(uint64_t(endNs) - wait.startNs);
  if (waited > 0) row.totalTime += waited;
  row.count++;
  row.stamp = database->currentStamp;
}

// The lock parameter shows the caller holds "ourLock"; the pending waits and the key rows are
// emptied first.
void forgetMonitorKeysAndTags(const YCriticalSectionLock&) {
  pendingWaits().init();
  keyRows().init();
  // Tags are cleared only while the JVM is live and the monitor environment exists.
  if (monitorJvmti == nullptr || phaseUntilLive() != JVMTI_PHASE_LIVE) return;
  // A tag left behind by a walk that cannot run still names its class's pinned signature, so the error
  // is of no consequence.
  monitorJvmti->IterateOverHeap(JVMTI_HEAP_OBJECT_TAGGED, clearTagCallback, nullptr);
}

void mergeDeadThreadMonitors(const YSet<int32_t>* purged) {
  if (purged == nullptr) assertionFailed("assertion failed: value is NULL", "Monitors", 210);
  YMap<MonitorKey, int32_t>& rows = keyRows();
  YVector<MonitorKey> moved;
  // The keys are gathered first and moved afterwards, so the slot scan never runs over a map that
  // is being changed.
  if (purged->count > 0) {
    for (int32_t slot = 0; slot < rows.capacity; slot++) {
      if (rows.states[slot] == kSlotUsed && purged->contains(rows.keys[slot].thread)) moved.add(rows.keys[slot]);
    }
  }
  if (moved.size == 0) return;
  DB* database = db;
  if (database == nullptr) fatalError("db is NULL", "Monitors", 222);
  if (oldestFinishedThreads == nullptr) assertionFailed("assertion failed: value is NULL", "Monitors", 223);
  // Every moved key is re-keyed to this pseudo-thread's sequence number.
  const int32_t pseudoThread = int32_t(oldestFinishedThreads->sequenceNumber);
  for (int32_t i = 0; i < moved.size; i++) {
    const MonitorKey source = moved.data[i];
    const int32_t id = rows.remove(source);
    MonitorRecord* row = id != 0 ? database->monitors.getRow(id, true) : nullptr;
    const int64_t total = row != nullptr ? row->totalTime : 0;
    const int64_t count = row != nullptr ? row->count : 0;
    // Rows of different dead threads with the same frame, owner and class tag add into one row of
    // the pseudo-thread.
    addToTarget(*database, MonitorKey{pseudoThread, source.frame, source.owner, source.classTag}, total, count);
    if (row == nullptr) continue;
    *row = MonitorRecord{};
    row->stamp = -database->currentStamp;
    database->monitors.ids.release(id);
  }
}
