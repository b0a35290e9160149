#include "agent/support/StackReads.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace {

// The agent's own class replacements begun so far.
std::atomic<int64_t> replacements{0};
// The agent's own replacements under way.
std::atomic<int32_t> replacing{0};
// Another agent replaced a class, the hook that would have seen it went, or replacements may add methods: no
// read goes alongside again.
std::atomic<bool> foreignReplacement{false};
// The replacements count up to which every old method version then on a stack has had its id made, by a
// sweep that read every thread's whole stack in turn: reads after it make no ids that grow a table. -1
// before the first sweep: threads that ran before the agent came may hold versions that others replaced.
std::atomic<int64_t> sweptThrough{-1};
// Reads inside the JVM alongside others, and the holds (nested on one thread) that keep them off.
std::atomic<int32_t> sharedReads{0};
std::atomic<int32_t> readsHeld{0};

// The replacements count when the thread started with none under way; -1 when unknown.
thread_local int64_t startedAfter = -1;
// The calling thread runs the agent's own replacement.
thread_local int32_t replacingHere = 0;
// The class hook on the calling thread was last given a class being replaced.
thread_local bool classReplacedHere = false;

// Waits out the reads that went alongside before the caller's change was seen.
void drainSharedReads() {
  while (sharedReads.load() != 0) std::this_thread::yield();
}

bool mayReadAlongside() {
  if (foreignReplacement.load() || readsHeld.load() != 0) return false;
  const int64_t count = replacements.load();
  return (startedAfter >= 0 && startedAfter == count) || (sweptThrough.load() == count && replacing.load() == 0);
}

// Frames per thread that one read of all stacks takes; a deeper thread is read on its own.
constexpr jint sweepFrames = 1024;

// Reads the whole stack of a thread whose first frames did not hold all of it.
void readWholeStack(jvmtiEnv* jvmti, jthread thread) {
  jint count = 0;
  if (jvmti->GetFrameCount(thread, &count) != JVMTI_ERROR_NONE) return;
  for (jint room = count + 64;; room *= 2) {
    std::unique_ptr<jvmtiFrameInfo[]> frames(new jvmtiFrameInfo[size_t(room)]);
    jint got = 0;
    if (jvmti->GetStackTrace(thread, 0, room, frames.get(), &got) != JVMTI_ERROR_NONE || got < room) return;
  }
}

// A replacement's old versions that are still on stacks get their ids once, from a read of every thread's
// whole stack with no other read inside the JVM; later reads find the ids made, and no new old version
// appears on a stack until the next replacement. Called with the reads held off.
void sweepReplacedVersions(jvmtiEnv* jvmti) {
  const int64_t count = replacements.load();
  if (replacing.load() != 0 || sweptThrough.load() == count || foreignReplacement.load()) return;
  jvmtiStackInfo* stacks = nullptr;
  jint threads = 0;
  if (jvmti->GetAllStackTraces(sweepFrames, &stacks, &threads) != JVMTI_ERROR_NONE) return;
  for (jint i = 0; i < threads; i++) {
    if (stacks[i].frame_count >= sweepFrames) readWholeStack(jvmti, stacks[i].thread);
  }
  jvmti->Deallocate(reinterpret_cast<unsigned char*>(stacks));
  // A replacement that began meanwhile may have left old versions the read came too early for.
  if (replacing.load() == 0 && replacements.load() == count) sweptThrough.store(count);
}

}  // namespace

StackReadsHeld::StackReadsHeld() : turn(&stackReadLock(), "StackReads:held") {
  // Once the outer hold has drained them, no read goes alongside; a nested hold (a capture's own read while it
  // keeps the threads suspended) must not wait for a thread suspended between its count and its check.
  if (readsHeld.fetch_add(1) == 0) drainSharedReads();
}

StackReadsHeld::~StackReadsHeld() { readsHeld.fetch_sub(1); }

jvmtiError readStackTrace(jvmtiEnv* jvmti, jthread thread, jint maxFrames, jvmtiFrameInfo* frames, jint* count) {
  if (thread == nullptr && mayReadAlongside()) {
    // Counted in before the check that matters, so that a change made meanwhile waits for this read.
    sharedReads.fetch_add(1);
    if (mayReadAlongside()) {
      const jvmtiError error = jvmti->GetStackTrace(thread, 0, maxFrames, frames, count);
      sharedReads.fetch_sub(1);
      return error;
    }
    sharedReads.fetch_sub(1);
  }
  const StackReadsHeld held;
  if (thread == nullptr) sweepReplacedVersions(jvmti);
  return jvmti->GetStackTrace(thread, 0, maxFrames, frames, count);
}

jvmtiError readAllStackTraces(jvmtiEnv* jvmti, jint maxFrames, jvmtiStackInfo** stacks, jint* count) {
  const StackReadsHeld held;
  return jvmti->GetAllStackTraces(maxFrames, stacks, count);
}

void noteThreadStart() {
  // A replacement that began before the count was read and has not ended may still give the thread old versions.
  if (replacing.load() != 0) return;
  const int64_t count = replacements.load();
  if (replacing.load() != 0) return;
  startedAfter = count;
}

bool isOwnReplacementHere() { return replacingHere > 0; }

bool isClassReplacedHere() { return classReplacedHere; }

void noteClassReplaced(jclass classBeingRedefined) {
  classReplacedHere = classBeingRedefined != nullptr;
  if (classBeingRedefined == nullptr || replacingHere > 0) return;
  keepReadsInTurn();
}

void keepReadsInTurn() {
  if (foreignReplacement.load()) return;
  foreignReplacement.store(true);
  drainSharedReads();
}

ClassReplacement::ClassReplacement() {
  replacingHere++;
  replacing.fetch_add(1);
  replacements.fetch_add(1);
  drainSharedReads();
}

ClassReplacement::~ClassReplacement() {
  replacing.fetch_sub(1);
  replacingHere--;
}
