#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/jvm/AgentRun.h"
#include "tests/support/SnapshotReader.h"
#include "tests/tools/CallTree.h"
#include "tests/tools/CpuHotPaths.h"
#include "tests/tools/ProfileModel.h"
#include "tests/tools/WaitingMethods.h"

// The snapshot readers over the snapshots of real runs as a user reads them: a program whose threads
// mostly wait, under tracing and under sampling.

namespace {

constexpr int64_t ms = 1000000;

class ReadersTest : public AgentRunTest {
 protected:
  snapshotfile::Snapshot snapshotOf(const std::vector<std::string>& programAndArguments, const std::string& options,
                                    const std::string& doneLine) {
    const ProgramRun run = runUnderAgent(programAndArguments, "dir=" + snapshotDir().string() + "," + options);
    if (run.exitCode != 0 || run.output.find(doneLine) == std::string::npos) {
      throw std::runtime_error("the program failed:\n" + run.output);
    }
    return onlySnapshot();
  }
};

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// The pool's parked workers, the sleeper, the latch's waiter and the joining main thread wait; only
// "busy" runs. Their waiting is kept apart: the method that ran most is the one that ran, and the waits
// are listed where they happened, with at least the time the program waited.
TEST_F(ReadersTest, WaitingIsKeptApartFromRunningUnderTracingAndSampling) {
  const struct {
    const char* options;
    std::vector<std::string> waitSites;  // each waited 1.5 s at least
  } cases[] = {
      {"tracing,onexit=snapshot",
       {"Thread.sleep(long) < IdleThreads.lambda$main$", "AbstractQueuedSynchronizer$ConditionNode.block < ",
        "AbstractQueuedSynchronizer.acquire(", "Thread.join(long) < IdleThreads.main:"}},
      // Sampling charges wall time only to Thread.sleep and blocking I/O; parked threads cost nothing.
      {"sampling,onexit=snapshot", {"Thread.sleep(long) < IdleThreads.lambda$main$"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    fs::remove_all(snapshotDir());
    const profilemodel::ProfileModel model(snapshotOf({"IdleThreads"}, c.options, "IdleThreads done"));
    const cpuhotpaths::CpuProfile profile = cpuhotpaths::readCpuProfile(model);
    std::string methods;
    for (const cpuhotpaths::NamedTime& method : profile.methods) methods += " " + method.name;
    ASSERT_FALSE(profile.methods.empty());
    EXPECT_EQ("IdleThreads.spin", profile.methods[0].name) << methods;
    ASSERT_FALSE(profile.threads.empty());
    EXPECT_EQ("busy", profile.threads[0].name);
    for (const cpuhotpaths::HotPath& path : profile.paths) {
      for (const std::string& site : c.waitSites) {
        EXPECT_FALSE(startsWith(path.frames.back(), site.substr(0, site.find(" < ")))) << path.frames.back();
      }
    }
    for (const std::string& site : c.waitSites) {
      int64_t waited = 0;
      for (const cpuhotpaths::NamedTime& wait : profile.waits) waited += startsWith(wait.name, site) ? wait.ns : 0;
      EXPECT_GE(waited, 1400 * ms) << site;
    }
    EXPECT_GE(profile.waitingNs, 1400 * ms * int64_t(c.waitSites.size()));
  }
}

// Under tracing the call tree adds up each path's waiting: the sleeper's path waits exactly the time of its
// Thread.sleep call, and the pool's workers wait most of their time.
TEST_F(ReadersTest, TheCallTreeCountsEachPathsWaitingApart) {
  const calltree::CallTree tree = calltree::readCallTree(
      profilemodel::ProfileModel(snapshotOf({"IdleThreads"}, "tracing,onexit=snapshot", "IdleThreads done")));
  const calltree::Node* sleep = nullptr;
  const calltree::Node* workers = nullptr;
  const calltree::Node* spin = nullptr;
  const auto find = [&](const std::vector<calltree::Node>& nodes, const auto& self) -> void {
    for (const calltree::Node& node : nodes) {
      if (node.method == "Thread.sleep(long)") sleep = &node;
      if (node.method == "ThreadPoolExecutor$Worker.run") workers = &node;
      if (node.method == "IdleThreads.spin") spin = &node;
      self(node.children, self);
    }
  };
  find(tree.roots, find);
  ASSERT_NE(nullptr, sleep);
  ASSERT_NE(nullptr, workers);
  ASSERT_NE(nullptr, spin);
  EXPECT_TRUE(sleep->waiting);
  EXPECT_EQ(sleep->ns, sleep->waitingNs);
  EXPECT_GE(sleep->waitingNs, 1500 * ms);
  EXPECT_FALSE(spin->waiting);
  EXPECT_EQ(0, spin->waitingNs);
  EXPECT_GE(workers->waitingNs, 4 * 1400 * ms);
  EXPECT_GE(tree.waitingNs, sleep->waitingNs + workers->waitingNs);
  // The workers' running time is their tasks' and their queue's: far below a busy second.
  EXPECT_LT(workers->runningNs(), spin->runningNs());
}
