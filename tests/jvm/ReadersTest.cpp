#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/jvm/AgentRun.h"
#include "tests/support/SnapshotReader.h"
#include "tests/tools/AllocationSites.h"
#include "tests/tools/CallTree.h"
#include "tests/tools/CpuHotPaths.h"
#include "tests/tools/ExceptionSites.h"
#include "tests/tools/MonitorSites.h"
#include "tests/tools/ProbeEvents.h"
#include "tests/tools/ProfileModel.h"
#include "tests/tools/WaitingMethods.h"

// The snapshot readers over the snapshots of real runs as a user reads them: a program whose threads
// mostly wait, under tracing and under sampling; the JDK's own compiler, a tool of the JDK's packages,
// with its exception and allocation sites; and the probes' event tables.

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

  // The snapshot on exit of the program run with `gate` as its last argument, the agent attached with
  // `options` once the program says "waiting", and the gate's file then made.
  snapshotfile::Snapshot attachedSnapshotOf(std::vector<std::string> programAndArguments, const std::string& options,
                                            const std::string& doneLine) {
    const fs::path gate = fs::path(work.path()) / "gate";
    std::vector<std::string> command{java, "-cp", programs};
    command.insert(command.end(), programAndArguments.begin(), programAndArguments.end());
    command.push_back(gate.string());
    ChildProcess target(command, nextOutputPath());
    if (!target.awaitOutput("waiting")) throw std::runtime_error("the program never waited:\n" + target.output());
    // jcmd reads an unquoted "key=value" argument as a named argument of its own.
    const ProgramRun attach = runProgram({TALLYSCOPE_JCMD, std::to_string(target.id()), "JVMTI.agent_load", library,
                                          "\"" + optionsWith("dir=" + snapshotDir().string() + "," + options) + "\""},
                                         nextOutputPath());
    writeWhole(gate, "");
    if (target.wait() != 0 || target.output().find(doneLine) == std::string::npos ||
        attach.output.find("return code: 0") == std::string::npos) {
      throw std::runtime_error("the program or the attach failed:\n" + target.output() + attach.output);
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

// JDK 17's idle threads beside a main thread that works for 2 s: a cached pool's worker polling for its next
// task, two scheduled pool workers (one waiting for a task due in an hour), a Timer's thread and a thread
// in a selector. Every idle wait is waiting, under tracing and under sampling: the work ranks first, and
// no idle thread's time ranks as running; tracing shows each wait where it happened, the call tree as
// waiting time. Under "monitors" the Timer's and the cleaner's waits are the JDK's idle waits, apart.
TEST_F(ReadersTest, TheIdleWaitsOfPoolsTimersAndSelectorsAreWaitingNotRunning) {
  const struct {
    const char* options;
    std::vector<std::string> waitSites;  // each waited 1.5 s at least
  } cases[] = {
      {"tracing,onexit=snapshot",
       {"SynchronousQueue$TransferStack.transfer", "AbstractQueuedSynchronizer$ConditionObject.awaitNanos",
        "TimerThread.mainLoop", "EPoll.wait"}},
      // Sampling charges a parked or polling thread only the CPU it used.
      {"sampling,onexit=snapshot", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    fs::remove_all(snapshotDir());
    const profilemodel::ProfileModel model(snapshotOf({"IdlePools"}, c.options, "IdlePools done"));
    const cpuhotpaths::CpuProfile profile = cpuhotpaths::readCpuProfile(model);
    ASSERT_FALSE(profile.methods.empty());
    EXPECT_EQ("IdlePools.work", profile.methods[0].name);
    ASSERT_FALSE(profile.threads.empty());
    EXPECT_EQ("main", profile.threads[0].name);
    for (const cpuhotpaths::NamedTime& thread : profile.threads) {
      if (thread.name != "main") {
        EXPECT_LT(thread.ns * 5, profile.threads[0].ns) << thread.name;
      }
    }
    for (const std::string& site : c.waitSites) {
      int64_t waited = 0;
      for (const cpuhotpaths::NamedTime& wait : profile.waits) waited += startsWith(wait.name, site) ? wait.ns : 0;
      EXPECT_GE(waited, 1500 * ms) << site;
    }
    if (c.waitSites.empty()) continue;

    const calltree::CallTree tree = calltree::readCallTree(model);
    const calltree::Node* main = nullptr;
    for (const calltree::Node& root : tree.roots) main = root.method == "IdlePools.main" ? &root : main;
    ASSERT_NE(nullptr, main);
    EXPECT_GE(main->runningNs(), 1500 * ms);
    for (const calltree::Node& root : tree.roots) {
      if (&root != main) {
        EXPECT_LT(root.runningNs() * 5, main->runningNs()) << root.method;
      }
    }
    EXPECT_GE(tree.waitingNs, 1500 * ms * int64_t(c.waitSites.size()));
  }

  fs::remove_all(snapshotDir());
  const monitorsites::Monitors monitors = monitorsites::readMonitors(
      profilemodel::ProfileModel(snapshotOf({"IdlePools"}, "monitors,onexit=snapshot", "IdlePools done")));
  for (const monitorsites::Site& site : monitors.sites) {
    EXPECT_EQ(std::string::npos, siteText(site.where).find("TimerThread")) << siteText(site.where);
    EXPECT_EQ(std::string::npos, siteText(site.where).find("InnocuousThread")) << siteText(site.where);
  }
  bool timerApart = false;
  for (const monitorsites::Site& site : monitors.idleSites) timerApart = timerApart || site.className == "java.util.TaskQueue";
  EXPECT_TRUE(timerApart);
  EXPECT_GE(monitors.idleNs, 1500 * ms);
}

// The JDK's threads that wait again and again (the reference handler, the finalizer, a selector's thread, an
// acceptor, the pools' and a Timer's threads) beside a main thread that works for 2 s, under tracing from
// launch and after an attach. After an attach the natives of the classes loaded before it are not seen, so
// the JDK's methods that call them carry the waits: none of those threads ranks as running on either road.
TEST_F(ReadersTest, TheJdksIdleThreadsWaitUnderTracingFromLaunchAndAfterAnAttach) {
  for (const bool attached : {false, true}) {
    SCOPED_TRACE(attached ? "after an attach" : "from launch");
    fs::remove_all(snapshotDir());
    const profilemodel::ProfileModel model(
        attached ? attachedSnapshotOf({"JdkIdleWaits"}, "tracing,onexit=snapshot", "JdkIdleWaits done")
                 : snapshotOf({"JdkIdleWaits"}, "tracing,onexit=snapshot", "JdkIdleWaits done"));
    const cpuhotpaths::CpuProfile profile = cpuhotpaths::readCpuProfile(model, {10, 10, 20, 10});
    ASSERT_FALSE(profile.methods.empty());
    EXPECT_EQ("IdlePools.work", profile.methods[0].name);
    ASSERT_FALSE(profile.threads.empty());
    EXPECT_EQ("main", profile.threads[0].name);
    EXPECT_GE(profile.threads[0].ns, 1500 * ms);
    for (const cpuhotpaths::NamedTime& thread : profile.threads) {
      if (thread.name != "main") {
        EXPECT_LT(thread.ns * 5, profile.threads[0].ns) << thread.name;
      }
    }
    // The selector's and the acceptor's waits at least.
    EXPECT_GE(profile.waitingNs, 2 * 1500 * ms);

    const calltree::CallTree tree = calltree::readCallTree(model);
    const calltree::Node* main = nullptr;
    for (const calltree::Node& root : tree.roots) main = root.method == "JdkIdleWaits.main" ? &root : main;
    ASSERT_NE(nullptr, main);
    for (const calltree::Node& root : tree.roots) {
      if (&root != main) {
        EXPECT_LT(root.runningNs() * 5, main->runningNs()) << root.method;
      }
    }
  }
}

// javac's classes are com.sun.tools.javac: a program of its own, whose sites name their callers in it, not
// the outermost frame that every one of them shares.
TEST_F(ReadersTest, SitesInAJdkToolNameTheirCallersInTheTool) {
  const fs::path source = fs::path(TALLYSCOPE_MONITORING_FIXTURES).parent_path() / "programs" / "IdleThreads.java";
  const fs::path out = fs::path(work.path()) / "classes";
  const profilemodel::ProfileModel model(snapshotOf(
      {"-m", "jdk.compiler/com.sun.tools.javac.Main", "-d", out.string(), source.string()}, "exceptions=on,alloceach=20", ""));
  const exceptionsites::Exceptions exceptions = exceptionsites::readExceptions(model);
  const allocationsites::Allocations allocations = allocationsites::readAllocations(model);
  const struct {
    const char* what;
    std::vector<std::vector<std::string>> sites;
  } cases[] = {
      {"thrown at", [&] {
         std::vector<std::vector<std::string>> sites;
         for (const exceptionsites::Site& site : exceptions.sites) sites.push_back(site.thrownAt);
         return sites;
       }()},
      {"caught at", [&] {
         std::vector<std::vector<std::string>> sites;
         for (const exceptionsites::Site& site : exceptions.sites) sites.push_back(site.caughtAt);
         return sites;
       }()},
      {"allocated at", [&] {
         std::vector<std::vector<std::string>> sites;
         for (const allocationsites::Site& site : allocations.sites) sites.push_back(site.where);
         return sites;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t withCaller = 0;
    std::string namingMain;
    size_t mainNamed = 0;
    for (const std::vector<std::string>& site : c.sites) {
      if (site.size() < 2) continue;
      withCaller++;
      // Main.main calls Main.compile and System.exit: what the JDK does under the exit (its shutdown
      // hooks' collections, say) has no caller nearer, and a sampled allocation may fall there.
      if (!startsWith(site[1], "com.sun.tools.javac.Main.main")) continue;
      mainNamed++;
      namingMain += siteText(site) + "\n";
    }
    EXPECT_GE(withCaller, 1u);
    // Every site named Main.main while only the JDK's runtime was left out of the callers.
    EXPECT_LE(mainNamed * 10, withCaller) << namingMain;
  }
}

// The probes' tables as the probe_events reader prints them: the Threads probe's row for each thread the
// program started, with its name, its class and the site that started it, and the Class Loading probe's
// row for the program's class.
TEST_F(ReadersTest, ProbeEventsReadEveryTableWithItsColumnsAndRows) {
  const snapshotfile::Snapshot snapshot =
      snapshotOf({"IdleThreads"}, "onexit=snapshot,probe_on=com.brantel.probes.builtin.ClassLoading", "IdleThreads done");
  const std::vector<probeevents::Table> tables = probeevents::readProbeTables(snapshot, profilemodel::ProfileModel(snapshot));
  const auto table = [&](const std::string& name) -> const probeevents::Table& {
    for (const probeevents::Table& t : tables) {
      if (t.name == name) return t;
    }
    throw std::runtime_error("no table \"" + name + "\"");
  };

  const probeevents::Table& threads = table("Threads");
  std::vector<std::string> columns;
  for (const probeevents::Column& column : threads.columns) columns.push_back(column.name);
  EXPECT_EQ((std::vector<std::string>{"uptime_ns", "uptime_ns.end", "thread", "frame", "Name", "Class", "exception_str"}),
            columns);
  const std::vector<std::string> names = probeevents::columnOf(threads, "Name");
  for (const char* started : {"sleeper", "latch waiter", "busy"}) {
    bool found = false;
    for (size_t row = 0; row < names.size(); row++) {
      if (names[row] != started) continue;
      found = true;
      EXPECT_EQ("main", probeevents::columnOf(threads, "thread")[row]);
      EXPECT_EQ("java.lang.Thread", probeevents::columnOf(threads, "Class")[row]);
      EXPECT_NE(std::string::npos, probeevents::columnOf(threads, "frame")[row].find("IdleThreads.started:")) << started;
      const std::string start = probeevents::columnOf(threads, "uptime_ns")[row];
      EXPECT_GT(std::stod(start), 0.0) << start;
    }
    EXPECT_TRUE(found) << started;
  }

  const probeevents::Table& classes = table("Class Loading");
  const std::vector<std::string> loaded = probeevents::columnOf(classes, "Class");
  size_t row = 0;
  while (row < loaded.size() && loaded[row] != "IdleThreads") row++;
  ASSERT_LT(row, loaded.size());
  EXPECT_EQ("loaded", probeevents::columnOf(classes, "Loaded or Unloaded")[row]);
  EXPECT_EQ("main", probeevents::columnOf(classes, "thread")[row]);
}
