#include <gtest/gtest.h>
#include <jvmti.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/recording/AllStackTraces.h"
#include "agent/recording/YNodeTree.h"
#include "agent/state/JvmtiEnvironments.h"
#include "tests/support/ScopedValue.h"

// The agent's stack reads take turns: the JVM may hand a read a freed id when two reads make ids of one
// class at once (StackReads.h). A stand-in JVMTI environment counts the reads that are inside it at
// the same time while threads read through the roads the recorders use.

namespace {

using namespace std::chrono_literals;

// How many reads are inside the environment now and were at most. A read that enters waits a while for
// a second one, so that reads which do not take turns are seen together; reads that take turns wait it out.
struct Overlap {
  std::mutex lock;
  std::condition_variable changed;
  int inside = 0;
  int most = 0;
  int reads = 0;

  void read() {
    std::unique_lock<std::mutex> held(lock);
    reads++;
    inside++;
    if (inside > most) most = inside;
    changed.notify_all();
    changed.wait_for(held, 20ms, [&] { return inside > 1; });
    inside--;
  }
};

Overlap* overlap = nullptr;

jvmtiError JNICALL oneFrame(jvmtiEnv*, jthread, jint, jint, jvmtiFrameInfo* frames, jint* count) {
  overlap->read();
  frames[0] = jvmtiFrameInfo{reinterpret_cast<jmethodID>(0x1000), 7};
  *count = 1;
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL noThreads(jvmtiEnv*, jint, jvmtiStackInfo** stacks, jint* count) {
  overlap->read();
  *stacks = nullptr;
  *count = 0;
  return JVMTI_ERROR_NONE;
}

}  // namespace

TEST(StackReads, ReadsOfOwnStacksAndOfAllStacksNeverOverlap) {
  Overlap seen;
  overlap = &seen;
  jvmtiInterface_1_ functions{};
  functions.GetStackTrace = oneFrame;
  functions.GetAllStackTraces = noThreads;
  _jvmtiEnv standIn{};
  standIn.functions = &functions;
  const ScopedValue<jvmtiEnv*> environment(mainJvmti, &standIn);

  // Half the threads capture their own stacks as the tracing and allocation roads do, the others read
  // every stack as telemetry does; all start together.
  constexpr int threads = 8;
  constexpr int readsEach = 5;
  std::atomic<int> ready{0};
  std::atomic<int> wrongFrames{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < threads; t++) {
    readers.emplace_back([&, t] {
      YNodeTree tree;
      ready++;
      while (ready.load() < threads) std::this_thread::yield();
      for (int i = 0; i < readsEach; i++) {
        if (t % 2 == 0) {
          if (tree.readStack(YNodeTree::frameBufferSize) != 1 || tree.frameBuffer[0].location != 7) wrongFrames++;
        } else {
          const AllStackTraces all(nullptr);
          if (all.error != JVMTI_ERROR_NONE || all.stacks.count() != 0) wrongFrames++;
        }
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  overlap = nullptr;

  EXPECT_EQ(seen.reads, threads * readsEach);
  EXPECT_EQ(wrongFrames.load(), 0);
  EXPECT_EQ(seen.most, 1) << "stack reads were inside the JVM at the same time";
}
