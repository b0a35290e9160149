/*
 * Records Java exceptions in two steps: the JVM's throw and catch events append a five-word
 * exception event to the thread's buffer, and p_e later replays each such event into the exception
 * table. A throw whose catch will follow is kept in the thread's pending fields (class id -1 means
 * none) until handleExceptionCatchEvent writes the event with both nodes. p_e finds or makes the
 * row for (thread sequence number, throw frame, catch frame, class) through exceptionRows() and
 * adds one to it. mergeDeadThreadExceptions moves the rows of finished threads onto the row key of
 * the oldest finished threads, releasing the old rows.
 */
#include "agent/recording/ExceptionRecording.h"

#include <atomic>

#include "agent/db/DB.h"
#include "agent/db/StringPool.h"
#include "agent/recording/AppendGuard.h"
#include "agent/recording/ThreadEvents.h"
#include "agent/recording/ThreadInfo.h"
#include "agent/recording/YNodeTree.h"
#include "agent/state/AgentFlags.h"
#include "agent/state/JvmtiEnvironments.h"
#include "agent/state/RecordingTimes.h"
#include "agent/state/VmState.h"
#include "agent/support/FatalError.h"
#include "agent/support/JvmtiMemory.h"
#include "agent/support/JvmtiUtils.h"
#include "agent/support/Log.h"
#include "agent/support/NamedLocks.h"

namespace {

// Process-wide source of object tags; the first tag handed out is 1, so 0 always means untagged.
std::atomic<int32_t> lastObjectTag{0};

// True once the VM has died or while the JVMTI phase is not live.
bool recordingRefused() { return vmDead.load() || phaseUntilLive() != JVMTI_PHASE_LIVE; }

void appendException(ThreadInfo* thread, const AppendGuard& guard, int32_t throwNode, int32_t catchNode,
                     int32_t classId, int32_t tag) {
  // The event words, in the same order as p_e's parameters: type, throw node, catch node, class
  // id, object tag.
  const uint32_t words[5] = {eventException, uint32_t(throwNode), uint32_t(catchNode), uint32_t(classId),
                             uint32_t(tag)};
  thread->appendEvent(words, 5, guard.replayLocks());
}

// The row of the key, made and filled when the map has none.
int32_t rowOf(DB& database, const ExceptionKey& key) {
  YMap<ExceptionKey, int32_t>& rows = exceptionRows();
  if (const int32_t slot = rows.indexOf(key); slot >= 0) return rows.values[slot];
  const int32_t row = database.exceptions.ids.allocate();
  // A negative id from the allocator is fatal.
  if (row < 0) negativeRowIndex();
  rows.put(key, row);
  // The key is also kept in the row, where mergeDeadThreadExceptions reads the frames and class
  // back.
  database.exceptions.getRow(row, true)->key = key;
  return row;
}

}  // namespace

YMap<ExceptionKey, int32_t>& exceptionRows() {
  // Initial capacity 1024.
  static YMap<ExceptionKey, int32_t> rows(1024);
  return rows;
}

int32_t getExceptionClassId(JNIEnv* env, jobject exception) {
  if (exception == nullptr) return 0;
  jclass klass = env->GetObjectClass(exception);
  if (klass == nullptr) return 0;
  jlong tag = 0;
  // A failed read gives 0 without setting a tag, so the class is tried again on its next
  // exception.
  if (exceptionJvmti->GetTag(klass, &tag) != JVMTI_ERROR_NONE) {
    tag = 0;
  } else if (tag == 0) {
    // The lock is taken only when the class has no tag yet, to name it and tag it once.
    YCriticalSectionLock held(&ourLock(), "ExceptionsJava:27");
    JvmtiText signature;
    if (mainJvmti->GetClassSignature(klass, signature.out(), nullptr) == JVMTI_ERROR_NONE &&
        signature.get() != nullptr && signature.get()[0] != '\0') {
      tag = getStringId(signature.get(), true);
      if (exceptionJvmti->SetTag(klass, tag) != JVMTI_ERROR_NONE) tag = 0;
    }
  }
  env->DeleteLocalRef(klass);
  // The tag is a string id, so narrowing it to 32 bits keeps it intact.
  return int32_t(tag);
}

int32_t getExceptionObjectTag(jobject exception) {
  if (exception == nullptr) return 0;
  jlong tag = 0;
  if (exceptionJvmti->GetTag(exception, &tag) != JVMTI_ERROR_NONE) return 0;
  if (tag != 0) return int32_t(tag);
  // fetch_add returns the old value, so the first object gets 1.
  const int32_t fresh = lastObjectTag.fetch_add(1) + 1;
  exceptionJvmti->SetTag(exception, fresh);
  return fresh;
}

void handleExceptionEvent(JNIEnv* env, ThreadInfo* thread, jobject exception, bool catchKnown) {
  if (recordingRefused()) return;
  const AppendGuard guard("ExceptionsJava:throw");
  int32_t throwNode;
  // When the thread's traced stack is current for this tracing epoch and the agent was not
  // attached, the stack walk is skipped.
  if (thread->tracedStackInStep(tracingEpoch.load()) && (agentFlags.load() & AGENT_ATTACH_MODE) == 0) {
    throwNode = -1;  // the traced frame current at this point of the replay
  } else {
    throwNode = captureStackFrame(getThreadNodeTree(thread), env);
  }
  const int32_t classId = getExceptionClassId(env, exception);
  if (catchKnown) {
    // Held until the catch event, which appends the record with the catch site.
    thread->pendingExceptionClassId = classId;
    thread->pendingExceptionThrowNode = throwNode;
    return;
  }
  // Clears any pending throw, so a later catch event on this thread appends nothing.
  thread->pendingExceptionClassId = -1;
  appendException(thread, guard, throwNode, 0, classId, getExceptionObjectTag(exception));
}

void handleExceptionCatchEvent(JNIEnv* env, ThreadInfo* thread, jobject exception) {
  if (recordingRefused() || thread->pendingExceptionClassId == -1) return;
  const AppendGuard guard("ExceptionsJava:catch");
  const int32_t catchNode = captureStackFrame(getThreadNodeTree(thread), env);
  appendException(thread, guard, thread->pendingExceptionThrowNode, catchNode, thread->pendingExceptionClassId,
                  getExceptionObjectTag(exception));
  // Cleared after appending, so each pending throw yields exactly one event.
  thread->pendingExceptionClassId = -1;
}

void p_e(ThreadInfo* thread, int32_t throwNode, int32_t catchNode, int32_t classId, int32_t tag,
         const YCriticalSectionLock&) {
  DB* database = db;
  if (database == nullptr) fatalError("db is NULL", "ExceptionsJava", 88);
  // Throw node -1 uses the traced frame the thread has reached at this point of the replay.
  int32_t throwFrame = throwNode == -1 ? thread->currentTracedFrame : thread->getFrameId(throwNode);
  if (throwFrame == -1) {
    YString warning("warning: p_e: 1: ");
    for (const int32_t value : {throwNode, catchNode, classId}) {
      warning.appendLong(value);
      warning.append(' ');
    }
    warning.appendLong(tag);
    logMessage(warning);
    return;
  }
  const int32_t catchFrame = thread->getFrameId(catchNode);
  if (tag != 0 && tag == thread->lastExceptionTag) {
    // Thrown again after its catch: the earlier count is taken back, and the first throw site kept.
    ExceptionRecord* earlier = database->exceptions.getRow(thread->lastExceptionRow, false);
    // An earlier row that a dead-thread merge has already released has a negative stamp and is
    // left alone.
    if (earlier != nullptr && earlier->stamp > 0) {
      earlier->count--;
      earlier->stamp = database->currentStamp;
      // Example: thrown at A and caught at B counts (A, B) once; rethrown at C and caught at D,
      // (A, B) goes back to 0 and (A, D) gets 1.
      throwFrame = earlier->key.throwFrame;
    }
  }
  if (classId == 0) classId = getStringId("<unknown>", true);
  // The thread's sequence number is narrowed to 32 bits for the key.
  const ExceptionKey key{int32_t(thread->sequenceNumber), throwFrame, catchFrame, classId};
  const int32_t row = rowOf(*database, key);
  ExceptionRecord& counted = *database->exceptions.getRow(row, true);
  counted.count++;
  counted.stamp = database->currentStamp;
  // Remembered so the next event on this thread can recognise the same object thrown again.
  thread->lastExceptionTag = tag;
  thread->lastExceptionRow = row;
}

void mergeDeadThreadExceptions(const YSet<int32_t>* sequenceNumbers) {
  if (sequenceNumbers == nullptr) assertionFailed("assertion failed: value is NULL", "Exceptions", 120);
  DB* database = db;
  if (database == nullptr) fatalError("db is NULL", "Exceptions", 121);
  // An empty set has nothing to merge.
  if (sequenceNumbers->count == 0) return;
  YMap<ExceptionKey, int32_t>& rows = exceptionRows();
  YVector<ExceptionKey> merged;
  // The keys are collected before any removal, so the scan walks an unchanged slot array.
  for (int32_t slot = 0; slot < rows.capacity; slot++) {
    if (rows.states[slot] == kSlotUsed && sequenceNumbers->contains(rows.keys[slot].thread)) merged.add(rows.keys[slot]);
  }
  const int32_t stamp = database->currentStamp;
  // Every merged row goes to the key of the oldest-finished-threads record, keeping its frames and
  // class.
  const int32_t target = int32_t(oldestFinishedThreads->sequenceNumber);
  for (int32_t i = 0; i < merged.size; i++) {
    const int32_t sourceRow = rows.remove(merged.data[i]);
    ExceptionRecord& source = *database->exceptions.getRow(sourceRow, true);
    const ExceptionKey key{target, source.key.throwFrame, source.key.catchFrame, source.key.className};
    // rowOf makes the target row when this is the first count moved there.
    ExceptionRecord& into = *database->exceptions.getRow(rowOf(*database, key), true);
    into.count += source.count;
    into.stamp = stamp;
    source = ExceptionRecord{};
    // The cleared row keeps the negated generation as its stamp, marking it deleted, and its id
    // goes back to the allocator.
    source.stamp = -stamp;
    database->exceptions.ids.release(sourceRow);
  }
}

jvmtiIterationControl JNICALL clearTagCallback(jlong, jlong, jlong* tag, void*) {
  *tag = 0;
  return JVMTI_ITERATION_CONTINUE;
}
