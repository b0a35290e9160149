#include "agent/support/StackReads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agent/support/ReplacementMark.h"

namespace {

// The agent's own class replacements begun so far.
std::atomic<int64_t> replacements{0};
// The agent's own replacements under way.
std::atomic<int32_t> replacing{0};
// The hook that would have seen other agents' replacements went, one could not be followed, or replacements
// may add methods: no read goes alongside again.
std::atomic<bool> foreignReplacement{false};

// A class that another agent (or the program) replaces: its replacement counts as the hook saw them,
// before the JVM put the new version in force. One entry per class, kept until a version of the class's own
// came in force since its latest hook (ReplacementMark.h): the JVM changes a class's versions one at a time,
// from before the class hooks until the new version is in force or refused, so a later hook of the class
// finds the one before it ended.
struct ForeignReplacement {
  jweak klass;
  ReplacementMark mark;
};
std::mutex foreignLock;
// By class name; each class with a replacement not known to have ended.
std::unordered_map<std::string, std::vector<ForeignReplacement>> foreignReplacements;
// Replacements of other agents not known to have ended: every read takes its turn meanwhile.
std::atomic<int32_t> foreignPending{0};
std::atomic<int64_t> lastForeignCheckNs{0};
constexpr int64_t foreignCheckIntervalNs = 1000000;
// Whose JNI environment the checks of foreign replacements take, from the first hook that saw one.
std::atomic<JavaVM*> foreignVm{nullptr};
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
  if (foreignReplacement.load() || foreignPending.load() != 0 || readsHeld.load() != 0) return false;
  const int64_t count = replacements.load();
  return (startedAfter >= 0 && startedAfter == count) || (sweptThrough.load() == count && replacing.load() == 0);
}

// Counts the other agents' replacements whose classes have a new version in force, or went, as ended: each
// one ended is a replacement like the agent's own, whose old versions the next sweep gives their ids. Called
// with the reads held off, at most once a millisecond.
void settleForeignReplacements() {
  if (foreignPending.load() == 0) return;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch()).count();
  if (now - lastForeignCheckNs.load() < foreignCheckIntervalNs) return;
  lastForeignCheckNs.store(now);
  JavaVM* vm = foreignVm.load();
  JNIEnv* env = nullptr;
  if (vm == nullptr || vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_2) != JNI_OK || env == nullptr) return;
  // A read where a Java exception is pending (an exception event's) makes no JNI calls: a later read checks.
  if (env->ExceptionCheck()) return;
  const std::lock_guard<std::mutex> held(foreignLock);
  for (auto named = foreignReplacements.begin(); named != foreignReplacements.end();) {
    std::vector<ForeignReplacement>& classes = named->second;
    for (size_t i = classes.size(); i-- > 0;) {
      jclass klass = static_cast<jclass>(env->NewLocalRef(classes[i].klass));
      const bool ended = klass == nullptr || replacedSince(env, klass, classes[i].mark);
      if (klass != nullptr) env->DeleteLocalRef(klass);
      if (!ended) continue;
      env->DeleteWeakGlobalRef(classes[i].klass);
      classes.erase(classes.begin() + std::ptrdiff_t(i));
      replacements.fetch_add(1);
      foreignPending.fetch_sub(1);
    }
    named = classes.empty() ? foreignReplacements.erase(named) : std::next(named);
  }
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
  if (replacing.load() != 0 || sweptThrough.load() == count || foreignReplacement.load() || foreignPending.load() != 0) {
    return;
  }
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
  if (thread == nullptr) {
    settleForeignReplacements();
    sweepReplacedVersions(jvmti);
  }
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

void noteClassReplaced(JNIEnv* env, jclass classBeingRedefined, const char* name) {
  classReplacedHere = classBeingRedefined != nullptr;
  if (classBeingRedefined == nullptr || replacingHere > 0 || foreignReplacement.load()) return;
  const ReplacementMark mark = markReplacements(env, classBeingRedefined);
  JavaVM* vm = nullptr;
  if (!mark.known() || name == nullptr || env->GetJavaVM(&vm) != JNI_OK) {
    keepReadsInTurn();
    return;
  }
  foreignVm.store(vm);
  {
    const std::lock_guard<std::mutex> held(foreignLock);
    std::vector<ForeignReplacement>& classes = foreignReplacements[name];
    auto known = std::find_if(classes.begin(), classes.end(), [&](const ForeignReplacement& replacement) {
      return env->IsSameObject(replacement.klass, classBeingRedefined);
    });
    if (known != classes.end()) {
      known->mark = mark;
    } else {
      jweak kept = env->NewWeakGlobalRef(classBeingRedefined);
      if (kept == nullptr) {
        if (classes.empty()) foreignReplacements.erase(name);
        keepReadsInTurn();
        return;
      }
      classes.push_back(ForeignReplacement{kept, mark});
      foreignPending.fetch_add(1);
    }
  }
  drainSharedReads();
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
