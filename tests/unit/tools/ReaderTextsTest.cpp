#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tests/tools/CpuHotPaths.h"
#include "tests/tools/MonitorSites.h"
#include "tests/tools/ProbeEvents.h"
#include "tests/unit/tools/ProfileTables.h"

// What the readers say of their figures: the monitor waits of the JDK's idle threads apart from the
// program's, the probes' columns by what their cells hold, and the CPU time by the recording that made it.

namespace {

constexpr int64_t ms = 1000000;

}  // namespace

// The cleaner thread waits on its reference queue, and a Timer's thread for its next task, as long as the
// program runs; the program's own waits and contention rank apart from them.
TEST(MonitorSitesTest, TheJdksIdleThreadsWaitApartFromTheProgram) {
  ProfileTables tables;
  const int32_t run = tables.method("java.lang.Thread", "run");
  const int32_t innocuousRun = tables.method("jdk.internal.misc.InnocuousThread", "run");
  const int32_t cleanerRun = tables.method("jdk.internal.ref.CleanerImpl", "run");
  const int32_t remove = tables.method("java.lang.ref.ReferenceQueue", "remove", "(long)");
  const int32_t wait = tables.method("java.lang.Object", "wait", "(long)", ProfileTables::nativeFlag);
  const int32_t timerRun = tables.method("java.util.TimerThread", "run");
  const int32_t mainLoop = tables.method("java.util.TimerThread", "mainLoop");
  const int32_t lambda = tables.method("Main$$Lambda$14.0x0000000800c0b000", "run");
  const int32_t consume = tables.method("Main", "consume");
  const int32_t update = tables.method("Main", "update");
  const int32_t cleaner = tables.thread("Common-Cleaner");
  const int32_t timer = tables.thread("timer");
  const int32_t consumer = tables.thread("consumer");
  const int32_t producer = tables.thread("producer");
  tables.monitor(cleaner, tables.stack({run, innocuousRun, cleanerRun, remove, wait}).back(), cleaner,
                 "Ljava/lang/ref/ReferenceQueue$Lock;", 9000 * ms, 3);
  tables.monitor(timer, tables.stack({timerRun, mainLoop, wait}).back(), timer, "Ljava/util/TaskQueue;", 8000 * ms, 1);
  const std::vector<int32_t> consuming = tables.stack({run, lambda, consume, wait});
  tables.monitor(consumer, consuming.back(), consumer, "Ljava/util/ArrayDeque;", 700 * ms, 40);
  tables.monitor(producer, tables.stack({run, lambda, update}).back(), consumer, "Ljava/util/ArrayDeque;", 200 * ms, 15);

  const monitorsites::Monitors monitors = monitorsites::readMonitors(profilemodel::ProfileModel({&tables.record}));
  EXPECT_EQ(59, monitors.count);
  EXPECT_EQ(17900 * ms, monitors.ns);
  EXPECT_EQ(4, monitors.idleCount);
  EXPECT_EQ(17000 * ms, monitors.idleNs);
  ASSERT_EQ(2u, monitors.sites.size());
  EXPECT_EQ("java.util.ArrayDeque", monitors.sites[0].className);
  EXPECT_TRUE(monitors.sites[0].waited);
  EXPECT_EQ((std::vector<std::string>{"Object.wait", "Main.consume:10"}), monitors.sites[0].where);
  EXPECT_FALSE(monitors.sites[1].waited);
  EXPECT_EQ(std::set<std::string>{"consumer"}, monitors.sites[1].owners);
  ASSERT_EQ(2u, monitors.idleSites.size());
  EXPECT_EQ("java.lang.ref.ReferenceQueue$Lock", monitors.idleSites[0].className);
  EXPECT_EQ(std::set<std::string>{"Common-Cleaner"}, monitors.idleSites[0].waiters);
  EXPECT_EQ("java.util.TaskQueue", monitors.idleSites[1].className);
}

// The time columns hold the JVM's uptime in nanoseconds and are shown in seconds.
TEST(ProbeEventsTest, EachColumnIsHeadedByWhatItsCellsHold) {
  const struct {
    probeevents::Column column;
    const char* heading;
  } cases[] = {
      {{"uptime_ns", probeevents::longColumn}, "uptime_s"},
      {{"uptime_ns.end", probeevents::longColumn}, "uptime_s.end"},
      {{"frame", probeevents::intColumn}, "site"},
      {{"thread", probeevents::intColumn}, "thread"},
      {{"Class", probeevents::classNameColumn}, "Class"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.heading, probeevents::heading(c.column)) << c.column.name;
}

// Tracing counts calls and measures wall time; sampling charges CPU time and counts no call.
TEST(CpuProfileTest, TheProfileTellsTracedTimeFromSampledTime) {
  for (const int64_t calls : {0, 1}) {
    ProfileTables tables;
    const int32_t work = tables.method("Main", "work");
    tables.charge(tables.thread("main"), tables.stack({work}), 100 * ms, calls);
    EXPECT_EQ(calls > 0, cpuhotpaths::readCpuProfile(profilemodel::ProfileModel({&tables.record})).traced) << calls;
  }
}
