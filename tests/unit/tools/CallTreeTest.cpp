#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/tools/CallTree.h"
#include "tests/tools/CpuHotPaths.h"
#include "tests/unit/tools/ProfileTables.h"

// The call tree over paths deeper than any native stack and methods longer than a terminal line, and the
// waits of JDK 17's idle pools and timers told from running under tracing.

namespace {

constexpr int64_t ms = 1000000;
constexpr size_t width = 120;

}  // namespace

// Calls that were never seen to end nest each later call below them: a path of 60,000 frames reads, prints
// each line within the width with its depth shown, and is taken apart again, all without recursing.
TEST(CallTreeTest, APathOfSixtyThousandFramesReadsAndPrintsWithinTheWidth) {
  constexpr size_t depth = 60000;
  ProfileTables tables;
  const int32_t main = tables.method("Main", "main", "(java.lang.String[])");
  const int32_t parse = tables.method("org.python.core.PyTableCode", "call");
  std::vector<int32_t> methods{main};
  methods.resize(depth, parse);
  const std::vector<int32_t> stack = tables.stack(methods);
  tables.charge(tables.thread("main"), stack, 1000 * ms, 1);
  {
    const calltree::CallTree tree = calltree::readCallTree(profilemodel::ProfileModel({&tables.record}));
    EXPECT_EQ(int64_t(depth), tree.calls);
    size_t levels = 0;
    for (const std::vector<calltree::Node>* nodes = &tree.roots; !nodes->empty(); nodes = &nodes->front().children) {
      ASSERT_EQ(1u, nodes->size());
      levels++;
    }
    EXPECT_EQ(depth, levels);
    const calltree::TreeText text = calltree::treeText(tree, width);
    ASSERT_EQ(depth, text.lines.size());
    EXPECT_TRUE(text.deep);
    for (size_t i = 0; i < text.lines.size(); i++) {
      ASSERT_LE(text.lines[i].size(), width) << "line " << i << ": " << text.lines[i];
    }
    EXPECT_NE(std::string::npos, text.lines.back().find("[59999] PyTableCode.call, called at line 10")) << text.lines.back();
    EXPECT_NE(std::string::npos, text.lines[1].find("    PyTableCode.call, called at line 10")) << text.lines[1];
  }
}

// A method too long for its line keeps its own name, the line it was called at and what fits of the
// beginning of its class; only a name too long even for that loses its middle.
TEST(CallTreeTest, ALongMethodKeepsItsNameAndItsLineWithinTheWidth) {
  const std::string lambdaClass = "org.codehaus.groovy.runtime.callsite.PogoMetaMethodSite$PogoCachedMethodSiteNoUnwrapNoCoerce";
  const struct {
    std::string method;
    std::string at;
    size_t room;
    std::string shown;
  } cases[] = {
      {"Main.work", ", called at line 12", 40, "Main.work, called at line 12"},
      {lambdaClass + ".invoke", ", called at line 47", 60,
       "org.codehaus.groovy.runtime.call...invoke, called at line 47"},
      {lambdaClass + ".call(java.lang.Object, java.lang.Object[])", "", 60,
       "org.codehaus.gr...call(java.lang.Object, java.lang.Object[])"},
      // No room for the whole name: its beginning and its end.
      {"Main." + std::string(80, 'x'), ", called at line 3", 40, "Main.xxxxxxxxxxxxx...x, called at line 3"},
  };
  for (const auto& c : cases) {
    const std::string shown = calltree::foldedLabel(c.method, c.at, c.room);
    EXPECT_EQ(c.shown, shown) << c.method;
    EXPECT_LE(shown.size(), c.room);
  }

  // The whole line of a node at any depth, with a long method.
  calltree::Node node;
  node.method = lambdaClass + ".call(java.lang.Object, java.lang.Object[])";
  node.line = 1234;
  node.calls = 1234567;
  node.ns = 98765 * ms;
  for (const size_t depth : {size_t(0), size_t(5), size_t(40), size_t(123456)}) {
    const std::string line = calltree::lineOf(node, depth, width);
    EXPECT_LE(line.size(), width) << line;
    EXPECT_NE(std::string::npos, line.find("...")) << line;
    EXPECT_EQ(line.size() - 21, line.rfind(", called at line 1234")) << line;
  }
}

// JDK 17's idle waits as tracing records them: the waits inside SynchronousQueue$TransferStack.transfer,
// ConditionObject.awaitNanos and TimerThread.mainLoop, where the parks and the Object.wait below them are
// not traced; and the wait of a traced native, the selector's EPoll.wait. Only Main.work runs.
TEST(CallTreeTest, TheIdleWaitsOfJdk17PoolsAndTimersAreWaitingUnderTracing) {
  ProfileTables tables;
  const int32_t run = tables.method("java.lang.Thread", "run");
  const int32_t workerRun = tables.method("java.util.concurrent.ThreadPoolExecutor$Worker", "run");
  const int32_t getTask = tables.method("java.util.concurrent.ThreadPoolExecutor", "getTask");
  const int32_t poll = tables.method("java.util.concurrent.SynchronousQueue", "poll", "(long, java.util.concurrent.TimeUnit)");
  const int32_t transfer = tables.method("java.util.concurrent.SynchronousQueue$TransferStack", "transfer");
  const int32_t take = tables.method("java.util.concurrent.ScheduledThreadPoolExecutor$DelayedWorkQueue", "take");
  const int32_t awaitNanos = tables.method("java.util.concurrent.locks.AbstractQueuedSynchronizer$ConditionObject", "awaitNanos");
  const int32_t timerRun = tables.method("java.util.TimerThread", "run");
  const int32_t mainLoop = tables.method("java.util.TimerThread", "mainLoop");
  const int32_t select = tables.method("sun.nio.ch.SelectorImpl", "select");
  const int32_t doSelect = tables.method("sun.nio.ch.EPollSelectorImpl", "doSelect");
  const int32_t epollWait = tables.method("sun.nio.ch.EPoll", "wait", "(int, long, int, int)", ProfileTables::nativeFlag);
  const int32_t main = tables.method("Main", "main");
  const int32_t work = tables.method("Main", "work");
  tables.charge(tables.thread("pool-1-thread-1"), tables.stack({run, workerRun, getTask, poll, transfer}), 2000 * ms, 1);
  tables.charge(tables.thread("pool-2-thread-1"), tables.stack({run, workerRun, getTask, take, awaitNanos}), 2000 * ms, 1);
  tables.charge(tables.thread("timer"), tables.stack({timerRun, mainLoop}), 2000 * ms, 1);
  tables.charge(tables.thread("selecting"), tables.stack({run, select, doSelect, epollWait}), 2000 * ms, 1);
  const int32_t mainThread = tables.thread("main");
  const std::vector<int32_t> mainStack = tables.stack({main, work});
  tables.charge(mainThread, mainStack, 1000 * ms, 1);
  tables.charge(mainThread, {mainStack[0]}, 5 * ms);
  const profilemodel::ProfileModel model({&tables.record});

  const calltree::CallTree tree = calltree::readCallTree(model);
  EXPECT_EQ(8000 * ms, tree.waitingNs);
  EXPECT_EQ(1005 * ms, tree.totalNs - tree.waitingNs);
  ASSERT_FALSE(tree.roots.empty());
  EXPECT_EQ("Main.main", tree.roots[0].method);
  const std::vector<std::string> lines = calltree::treeText(tree, width).lines;
  ASSERT_EQ(2u, lines.size()) << lines.front();
  EXPECT_NE(std::string::npos, lines[1].find("Main.work")) << lines[1];

  const cpuhotpaths::CpuProfile profile = cpuhotpaths::readCpuProfile(model);
  EXPECT_TRUE(profile.traced);
  EXPECT_EQ(1005 * ms, profile.totalNs);
  EXPECT_EQ(8000 * ms, profile.waitingNs);
  EXPECT_EQ(4u, profile.idleThreadCount);
  ASSERT_FALSE(profile.methods.empty());
  EXPECT_EQ("Main.work", profile.methods[0].name);
  std::vector<std::string> waits;
  for (const cpuhotpaths::NamedTime& wait : profile.waits) waits.push_back(wait.name.substr(0, wait.name.find(" <")));
  std::sort(waits.begin(), waits.end());
  EXPECT_EQ((std::vector<std::string>{"AbstractQueuedSynchronizer$ConditionObject.awaitNanos", "EPoll.wait",
                                      "SynchronousQueue$TransferStack.transfer", "TimerThread.mainLoop"}),
            waits);
}

// Sampled stacks end in the native that blocks: the JVM's word that the method is native tells it from a
// Java method of the same name, and a native that works (a copy, a decompression) is running time.
TEST(CallTreeTest, ASampledNativeIsWaitingOnlyWhenItBlocks) {
  const struct {
    const char* className;
    const char* name;
    bool native;
    bool waiting;
  } cases[] = {
      {"jdk.internal.misc.Unsafe", "park", true, true},
      {"java.lang.Object", "wait", true, true},
      {"java.lang.Thread", "sleep", true, true},
      {"sun.nio.ch.EPoll", "wait", true, true},
      {"sun.nio.ch.Net", "poll", true, true},
      {"java.lang.System", "arraycopy", true, false},
      {"java.util.zip.Inflater", "inflateBytesBytes", true, false},
      {"java.util.concurrent.ThreadPoolExecutor", "getTask", false, false},
      // A Java method that parks directly carries the wait where the park is not seen; as a native it
      // would be no wait of the JDK's.
      {"java.util.concurrent.SynchronousQueue$TransferStack", "transfer", false, true},
      {"java.util.concurrent.SynchronousQueue$TransferStack", "transfer", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.waiting, waitingmethods::isWaitingMethod(c.className, c.name, c.native))
        << c.className << "." << c.name << (c.native ? " (native)" : "");
  }
}

// Tracing stops timing a method that the adaptive filter excludes (an interpreter's loop, excluded while the
// program starts) while the script's calls below it go on: its frame holds 0 ms above minutes of them. The
// readers take a frame's time as at least its callees' in each thread, so the script's methods show in the
// tree below the filtered frame, and their time is not the caller's own a second time.
TEST(CallTreeTest, AFilteredFrameAboveTracedCalleesTakesTheirTime) {
  constexpr int32_t excludedFlag = 0x200;
  ProfileTables tables;
  const int32_t main = tables.method("Main", "main");
  const int32_t interpret = tables.method("org.jruby.Engine", "interpret", "()", excludedFlag);
  const int32_t script = tables.method("script", "run");
  const int32_t work = tables.method("script", "work");
  const int32_t mainFrame = tables.frame(0, main);
  const int32_t interpretFrame = tables.frame(mainFrame, interpret, 7);
  const int32_t scriptFrame = tables.frame(interpretFrame, script, 3);
  const int32_t workFrame = tables.frame(scriptFrame, work, 4);
  const int32_t mainThread = tables.thread("main");
  tables.charge(mainThread, {mainFrame}, 5100 * ms, 1);
  tables.charge(mainThread, {interpretFrame}, 0, 1);
  tables.charge(mainThread, {scriptFrame, workFrame}, 4000 * ms, 1);
  tables.charge(mainThread, {scriptFrame}, 1000 * ms);
  // Another thread's calls of the same path ended before the exclusion, with their time.
  const int32_t other = tables.thread("other");
  tables.charge(other, {mainFrame, interpretFrame}, 300 * ms, 2);
  const profilemodel::ProfileModel model({&tables.record});

  const calltree::CallTree tree = calltree::readCallTree(model);
  EXPECT_EQ(5400 * ms, tree.totalNs);
  ASSERT_EQ(1u, tree.roots.size());
  const calltree::Node& root = tree.roots[0];
  EXPECT_EQ(100 * ms, root.ownNs);
  ASSERT_EQ(1u, root.children.size());
  const calltree::Node& filtered = root.children[0];
  EXPECT_TRUE(filtered.excluded);
  EXPECT_EQ(3, filtered.calls);
  EXPECT_EQ(5300 * ms, filtered.ns);
  EXPECT_EQ(300 * ms, filtered.ownNs);
  const std::vector<std::string> lines = calltree::treeText(tree, width).lines;
  ASSERT_EQ(4u, lines.size());
  EXPECT_NE(std::string::npos, lines[1].find("3*     5300")) << lines[1];
  EXPECT_NE(std::string::npos, lines[2].find("script.run")) << lines[2];
  EXPECT_NE(std::string::npos, lines[3].find("script.work")) << lines[3];

  const cpuhotpaths::CpuProfile profile = cpuhotpaths::readCpuProfile(model);
  EXPECT_EQ(5400 * ms, profile.totalNs);
  ASSERT_EQ(4u, profile.methods.size());
  EXPECT_EQ("script.work", profile.methods[0].name);
  EXPECT_EQ(4000 * ms, profile.methods[0].ns);
  EXPECT_EQ("Main.main", profile.methods[3].name);
  EXPECT_EQ(100 * ms, profile.methods[3].ns);
}
