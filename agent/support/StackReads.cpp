#include "agent/support/StackReads.h"

#include <atomic>
#include <cstdint>
#include <thread>

namespace {

// The agent's own class replacements begun so far.
std::atomic<int64_t> replacements{0};
// The agent's own replacements under way.
std::atomic<int32_t> replacing{0};
// Another agent replaced a class, the hook that would have seen it went, or replacements may add methods: no
// read goes alongside again.
std::atomic<bool> foreignReplacement{false};
// Reads inside the JVM alongside others, and the holds (nested on one thread) that keep them off.
std::atomic<int32_t> sharedReads{0};
std::atomic<int32_t> readsHeld{0};

// The replacements count when the thread started with none under way; -1 when unknown.
thread_local int64_t startedAfter = -1;
// The calling thread runs the agent's own replacement.
thread_local int32_t replacingHere = 0;

// Waits out the reads that went alongside before the caller's change was seen.
void drainSharedReads() {
  while (sharedReads.load() != 0) std::this_thread::yield();
}

bool mayReadAlongside() {
  return startedAfter >= 0 && startedAfter == replacements.load() && !foreignReplacement.load() &&
         readsHeld.load() == 0;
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

void noteClassReplaced(jclass classBeingRedefined) {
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
