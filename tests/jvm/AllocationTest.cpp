#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "agent/db/CodePointKey.h"
#include "tests/jvm/AgentRun.h"
#include "tests/jvm/ControlSteps.h"
#include "tests/jvm/ExitRuns.h"
#include "tests/jvm/ProfileTables.h"
#include "tests/support/SnapshotReader.h"

// Allocation recording in real JVMs, through the JVM's heap sampling and, with that capability taken by another agent
// first, through instrumented allocations: what each site's "alloc_info" row counts, the sampling of small objects, the
// ages of collected objects, object counting per allocation point, objects made through JNI, the start and stop
// natives, and exits while threads allocate.

namespace {

using profiletables::ProfileTables;

constexpr int32_t threadFrameTable = 3;
constexpr int32_t allocInfoTable = 10;
constexpr int32_t allocPointTable = 18;
constexpr int32_t allocObjectCountTable = 19;
constexpr uint64_t allocationModeBits = 0x6002;

// What the rows of one allocation site (the allocating method) and one class add up to.
struct SiteTotals {
  int64_t objects = 0;
  int64_t bytes = 0;
  int64_t collectedAges = 0;  // ms
};

using SiteKey = std::pair<std::string, std::string>;  // allocating method, class

// The (allocating method, allocated class) of an allocation's frame. The frame is the class's pseudo-method
// "<class>.<<init>>"; its parent is the allocating method's frame, or the line frame below it.
SiteKey siteOfFrame(const ProfileTables& tables, int32_t frame) {
  std::string allocated = tables.methodOf(frame);
  const size_t pseudo = allocated.rfind(".<<init>>");
  if (pseudo != std::string::npos) allocated.erase(pseudo);
  // A stack taken whole ends in the line pseudo-frame of the leaf's own line.
  int32_t site = tables.parentOf(frame);
  if (tables.methodOf(site) == "own.<<own>>") site = tables.parentOf(site);
  return {tables.methodOf(site), allocated};
}

// Every "alloc_info" row summed by (allocating method, allocated class).
std::map<SiteKey, SiteTotals> allocationSites(const ProfileTables& tables) {
  std::map<SiteKey, SiteTotals> sites;
  tables.forEachLive(allocInfoTable, [&](const rowstream::Row& row) {
    const rowstream::Row* pair = tables.row(threadFrameTable, row.index);
    if (pair == nullptr) return;
    SiteTotals& totals = sites[siteOfFrame(tables, int32_t(pair->values[1]))];
    totals.objects += row.values[0];
    totals.bytes += row.values[1];
    totals.collectedAges += row.values[2];
  });
  return sites;
}

std::string describe(const std::map<SiteKey, SiteTotals>& sites) {
  std::ostringstream out;
  for (const auto& [key, totals] : sites) {
    out << key.first << " / " << key.second << ": " << totals.objects << " objects, " << totals.bytes << " bytes, "
        << totals.collectedAges << " ms\n";
  }
  return out.str();
}

// The method of a code-point key, "<class>.<method>".
std::string methodOfKey(const ProfileTables& tables, int32_t key) {
  int64_t method = key;
  if (isCompactCodePointKey(key)) {
    method = compactCodePointMethod(key);
  } else if (isRowCodePointKey(key)) {
    const rowstream::Row* point = tables.row(profiletables::codePointTable, codePointRow(key));
    if (point == nullptr) return "<no code point>";
    method = point->values[0];
  }
  const rowstream::Row* methodRow = tables.row(profiletables::methodTable, method);
  if (methodRow == nullptr) return "<no method " + std::to_string(method) + ">";
  return tables.text(methodRow->values[2]) + "." + tables.text(methodRow->values[0]);
}

// Object counts by (allocating method, class name) from "alloc_point" and "alloc_object_count".
std::map<SiteKey, int64_t> countedPoints(const ProfileTables& tables) {
  std::map<SiteKey, int64_t> counts;
  tables.forEachLive(allocPointTable, [&](const rowstream::Row& point) {
    const rowstream::Row* count = tables.row(allocObjectCountTable, point.index);
    if (count == nullptr) return;
    counts[{methodOfKey(tables, int32_t(point.values[0])), tables.text(point.values[1])}] += count->values[0];
  });
  return counts;
}

// The two roads allocations take to the recorder.
struct Road {
  const char* name;
  bool heapSampling;
};
const Road roads[] = {{"heap sampling", true}, {"instrumentation", false}};

class AllocationTest : public AgentRunTest {
 protected:
  const std::string helper = TALLYSCOPE_ALLOCATION_HELPER;

  std::string snapshotOptions(const std::string& extra) const {
    return "dir=" + snapshotDir().string() + (extra.empty() ? "" : "," + extra);
  }

  // Runs Allocations with the arguments under the agent on the road, the snapshot written at the exit.
  ProgramRun runOnRoad(const Road& road, const std::vector<std::string>& arguments, const std::string& options,
                       std::vector<std::string> jvmOptions = {}) {
    fs::remove_all(snapshotDir());
    std::vector<std::string> program{"Allocations"};
    program.insert(program.end(), arguments.begin(), arguments.end());
    if (!road.heapSampling) jvmOptions.insert(jvmOptions.begin(), "-agentpath:" + helper + "=holdsampling");
    return runUnderAgent(program, snapshotOptions(options), jvmOptions);
  }

  ProfileTables lastTables(snapshotfile::Snapshot& snapshot) {
    snapshot = onlySnapshot();
    if (snapshot.tableRecords.empty()) throw std::runtime_error("a snapshot without tables");
    // A memory snapshot's later record holds only the rows changed since the first.
    std::vector<const profiletables::Tables*> records;
    for (const snapshotfile::TablesRecord& record : snapshot.tableRecords) records.push_back(&record.tables);
    return ProfileTables(records);
  }

  // The sites of a run that must have ended cleanly, from its snapshot's last tables.
  std::map<SiteKey, SiteTotals> recordedSites(const ProgramRun& run) {
    if (run.exitCode != 0) {
      ADD_FAILURE() << "exit code " << run.exitCode << "\n" << run.output;
      return {};
    }
    snapshotfile::Snapshot snapshot;
    return allocationSites(lastTables(snapshot));
  }
};

// The objects the agent's Java side makes on a program's thread, through the gate (its warning texts and
// handles) or through Callback (its answers), are the agent's, whichever road allocations take: while
// each object is recorded, none is recorded at the program's methods that called it, and the program's
// own object is.
TEST_F(AllocationTest, TheAgentsOwnObjectsAreNeverTheProgramsAllocations) {
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    std::vector<std::string> jvmOptions;
    if (!road.heapSampling) jvmOptions.push_back("-agentpath:" + helper + "=holdsampling");
    fs::remove_all(snapshotDir());
    const ProgramRun run = runUnderAgent({"AgentObjects"}, snapshotOptions("onexit=snapshot"), jvmOptions);
    ASSERT_EQ(0, run.exitCode) << run.output;
    EXPECT_EQ((std::vector<std::string>{"start: null", "done"}), programLines(run.output));
    snapshotfile::Snapshot snapshot;
    const ProfileTables tables = lastTables(snapshot);
    std::map<std::string, int64_t> objects;  // by the program's method on the stack
    tables.forEachLive(allocInfoTable, [&](const rowstream::Row& row) {
      const rowstream::Row* pair = tables.row(threadFrameTable, row.index);
      if (pair == nullptr) return;
      for (const char* method : {"AgentObjects.askGate", "AgentObjects.askCallback", "AgentObjects.ownObject"}) {
        if (tables.runsIn(int32_t(pair->values[1]), method)) objects[method] += row.values[0];
      }
    });
    EXPECT_EQ((std::map<std::string, int64_t>{{"AgentObjects.ownObject", 1}}), objects);
  }
}

TEST_F(AllocationTest, TheRoadFollowsTheHeapSamplingCapability) {
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const ProgramRun run = runOnRoad(road, {"site", "10"}, "alloceach=1");
    ASSERT_EQ(0, run.exitCode) << run.output;
    const std::string log = logs();
    EXPECT_EQ(road.heapSampling, log.find("heap_sampling: will be used instead of BCI") != std::string::npos) << log;
    fs::remove_all(logDir());
    fs::create_directories(logDir());
  }
}

TEST_F(AllocationTest, EveryObjectOfASiteIsCountedWithItsSizeWhenEachIsRecorded) {
  constexpr int64_t count = 5000;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const ProgramRun run = runOnRoad(road, {"site", std::to_string(count)}, "alloceach=1");
    const std::map<SiteKey, SiteTotals> sites = recordedSites(run);
    const auto site = sites.find({"Allocations.allocateItems", "Allocations$Item"});
    ASSERT_NE(site, sites.end()) << describe(sites);
    EXPECT_EQ(count, site->second.objects) << describe(sites);
    // Every item has the same size: a header and one long.
    const int64_t each = site->second.bytes / count;
    EXPECT_EQ(each * count, site->second.bytes);
    EXPECT_GE(each, 16);
    EXPECT_LE(each, 32);
    // The totals natives saw at least these objects and bytes.
    EXPECT_GE(profiletables::figure(run.output, "counted="), count) << run.output;
    EXPECT_GE(profiletables::figure(run.output, "bytes="), site->second.bytes) << run.output;
  }
}

// Every object of the threads that ran before the start, the main thread first among them, run after run: the JVM
// samples a thread only from a sample point it placed by the interval of that moment, and never in the rest of an
// allocation buffer taken while sampling was off.
TEST_F(AllocationTest, EveryObjectOfThreadsThatRanBeforeTheStartIsRecorded) {
  constexpr int64_t count = 20000;
  const struct {
    const char* name;
    const char* options;
    const char* argument;
  } starts[] = {{"started by the options", "alloceach=1", "options"},
                {"started by the program", "onexit=snapshot", "here"}};
  for (const Road& road : roads) {
    for (const auto& start : starts) {
      // A thread's first sample point is random: a loss shows in most runs, not in all.
      const int repetitions = road.heapSampling ? 2 : 1;
      for (int repetition = 0; repetition < repetitions; repetition++) {
        SCOPED_TRACE(std::string(road.name) + ", " + start.name + ", run " + std::to_string(repetition));
        const ProgramRun run = runOnRoad(road, {"exact", std::to_string(count), start.argument}, start.options);
        const std::map<SiteKey, SiteTotals> sites = recordedSites(run);
        for (const char* method : {"Allocations.allocateItems", "Allocations.fill"}) {
          const auto site = sites.find({method, "Allocations$Item"});
          ASSERT_NE(site, sites.end()) << method << "\n" << describe(sites);
          EXPECT_EQ(count, site->second.objects) << method;
        }
      }
    }
  }
}

// Threads that allocate at once with every object recorded: each site counts every object of every thread, and in the
// exit's memory snapshot every object kept carries its own thread and site, each thread's objects as many as it made.
TEST_F(AllocationTest, ObjectsOfThreadsAllocatingAtOnceAreEachCountedAndKnownBySiteAndThread) {
  constexpr int threads = 8;
  constexpr int64_t count = 5000;
  const SiteKey items{"Allocations.allocateItems", "Allocations$Item"};
  const SiteKey arrays{"Allocations.allocateArrays", "int[]"};
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const ProgramRun run =
        runOnRoad(road, {"concurrent", std::to_string(threads), std::to_string(count)}, "alloceach=1");
    ASSERT_EQ(0, run.exitCode) << run.output;
    snapshotfile::Snapshot snapshot;
    const ProfileTables tables = lastTables(snapshot);
    const std::map<SiteKey, SiteTotals> sites = allocationSites(tables);
    for (const SiteKey& key : {items, arrays}) {
      const auto site = sites.find(key);
      ASSERT_NE(site, sites.end()) << key.first << "\n" << describe(sites);
      EXPECT_EQ(threads * count, site->second.objects) << key.first << "\n" << describe(sites);
      EXPECT_EQ(0, site->second.bytes % (threads * count)) << key.first;
    }

    // The kept objects of the heap by (site, thread); the other objects of those classes are the JVM's own.
    std::map<SiteKey, std::map<uint32_t, int64_t>> kept;
    int64_t itemsWithoutSite = 0;
    uint32_t itemClass = 0;
    for (const snapshotfile::ClassLoad& load : snapshot.classLoads) {
      const std::string* name = snapshot.name(load.nameId);
      if (name != nullptr && *name == "Allocations$Item") itemClass = load.classId;
    }
    ASSERT_NE(0u, itemClass);
    const auto note = [&](const snapshotfile::Attributes& attributes) {
      if ((attributes.flags & 2) == 0) return false;
      kept[siteOfFrame(tables, int32_t(attributes.frame))][attributes.thread]++;
      return true;
    };
    for (const snapshotfile::InstanceDump& instance : snapshot.heap.instances) {
      if (instance.classId == itemClass && !note(instance.attributes)) itemsWithoutSite++;
    }
    for (const snapshotfile::PrimitiveArrayDump& array : snapshot.heap.primitiveArrays) note(array.attributes);
    EXPECT_EQ(0, itemsWithoutSite);
    for (const SiteKey& key : {items, arrays}) {
      const std::map<uint32_t, int64_t>& byThread = kept[key];
      EXPECT_EQ(size_t(threads), byThread.size()) << key.first;
      for (const auto& [thread, objects] : byThread) EXPECT_EQ(count, objects) << key.first << " thread " << thread;
    }
    // Both sites' threads are the same ones.
    std::vector<uint32_t> itemThreads, arrayThreads;
    for (const auto& entry : kept[items]) itemThreads.push_back(entry.first);
    for (const auto& entry : kept[arrays]) arrayThreads.push_back(entry.first);
    EXPECT_EQ(itemThreads, arrayThreads);
  }
}

// Clears while eight threads allocate under recordEach 1 neither stop the program nor the recording: the objects
// made after the last clear are each counted at their site.
TEST_F(AllocationTest, ClearsWhileThreadsAllocateLeaveTheRecordingExact) {
  constexpr int threads = 8;
  constexpr int64_t count = 3000;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const ProgramRun run =
        runOnRoad(road, {"clearWhileAllocating", std::to_string(threads), "50", std::to_string(count)}, "alloceach=1");
    ASSERT_NE(std::string::npos, run.output.find("cleared 51 times")) << run.output;
    const std::map<SiteKey, SiteTotals> sites = recordedSites(run);
    const auto site = sites.find({"Allocations.allocateAfterClear", "Allocations$Item"});
    ASSERT_NE(site, sites.end()) << describe(sites);
    EXPECT_EQ(threads * count, site->second.objects) << describe(sites);
  }
  EXPECT_EQ(std::string::npos, logs().find("error")) << logs();
}

TEST_F(AllocationTest, HeapSamplingRecordsWhenInstrumentationIsDisabled) {
  const ProgramRun run = runOnRoad(roads[0], {"site", "100"}, "disablealloc,alloceach=1");
  const std::map<SiteKey, SiteTotals> sites = recordedSites(run);
  const auto site = sites.find({"Allocations.allocateItems", "Allocations$Item"});
  ASSERT_NE(site, sites.end()) << describe(sites);
  EXPECT_EQ(100, site->second.objects);
  EXPECT_TRUE(containsInOrder(logs(), {"Allocation recording started (exact stacks): recordEach=1 sizeLimit=4096"}));
}

TEST_F(AllocationTest, SmallObjectsAreRecordedOneInRecordEachAndLargeOnesAlways) {
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const ProgramRun run = runOnRoad(road, {"sampled", "25", "3"}, "alloceach=10,allocsizelimit=4096");
    const std::map<SiteKey, SiteTotals> sites = recordedSites(run);
    // The 1st, 11th and 21st items.
    const auto items = sites.find({"Allocations.fill", "Allocations$Item"});
    ASSERT_NE(items, sites.end()) << describe(sites);
    EXPECT_EQ(3, items->second.objects) << describe(sites);
    const auto large = sites.find({"Allocations.allocateLarge", "long[]"});
    ASSERT_NE(large, sites.end()) << describe(sites);
    EXPECT_EQ(3, large->second.objects) << describe(sites);
    EXPECT_EQ(3 * (16 + 8 * 1024), large->second.bytes);
  }
}

// Objects that a collection took add their ages to their site in the exit's snapshot. Objects let go that
// no collection took yet are still in the heap when the program ends, as the snapshot on exit shows it:
// the exit collects nothing, and they add no age.
TEST_F(AllocationTest, CollectedObjectsAddTheirAgesToTheirSite) {
  constexpr int64_t count = 2000;
  for (const Road& road : roads) {
    for (const char* afterwards : {"collect", "drop"}) {
      SCOPED_TRACE(std::string(road.name) + ", " + afterwards);
      const ProgramRun run = runOnRoad(road, {"site", std::to_string(count), afterwards}, "alloceach=1");
      const std::map<SiteKey, SiteTotals> sites = recordedSites(run);
      const auto site = sites.find({"Allocations.allocateItems", "Allocations$Item"});
      ASSERT_NE(site, sites.end()) << describe(sites);
      EXPECT_EQ(count, site->second.objects);
      if (std::string(afterwards) == "collect") {
        // Each item lived at least the 200 ms it was held: the sum counts all of them.
        EXPECT_GE(site->second.collectedAges, count * 200) << describe(sites);
      } else {
        EXPECT_EQ(0, site->second.collectedAges) << describe(sites);
      }
    }
  }
}

TEST_F(AllocationTest, ObjectCountingCountsExactlyPerAllocationPoint) {
  constexpr int64_t count = 12345;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const ProgramRun run = runOnRoad(road, {"counting", std::to_string(count)}, "onexit=snapshot");
    ASSERT_EQ(0, run.exitCode) << run.output;
    ASSERT_NE(std::string::npos, run.output.find("start -> null")) << run.output;
    snapshotfile::Snapshot snapshot;
    const ProfileTables tables = lastTables(snapshot);
    const std::map<SiteKey, int64_t> counts = countedPoints(tables);
    std::ostringstream seen;
    for (const auto& [key, n] : counts) seen << key.first << " / " << key.second << ": " << n << "\n";
    const auto point = counts.find({"Allocations.allocateItems", "Allocations$Item"});
    ASSERT_NE(point, counts.end()) << seen.str();
    EXPECT_EQ(count, point->second) << seen.str();
    // Counting records no stacks.
    EXPECT_TRUE(allocationSites(tables).empty()) << describe(allocationSites(tables));
  }
}

TEST_F(AllocationTest, ObjectsMadeThroughJniAreRecordedOnceEach) {
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const ProgramRun run = runOnRoad(road, {"jni", helper}, "alloceach=1");
    EXPECT_NE(std::string::npos, run.output.find("negative length: NegativeArraySizeException")) << run.output;
    const std::map<SiteKey, SiteTotals> sites = recordedSites(run);
    const struct {
      SiteKey site;
      int64_t objects;
    } expected[] = {
        {{"Allocations.jniNewItem", "Allocations$Item"}, 1},
        {{"Allocations.jniNewObjectArray", "Allocations$Item[]"}, 1},
        {{"Allocations.jniNewIntArray", "int[]"}, 1},
    };
    for (const auto& e : expected) {
      const auto site = sites.find(e.site);
      ASSERT_NE(site, sites.end()) << e.site.first << "\n" << describe(sites);
      EXPECT_EQ(e.objects, site->second.objects) << e.site.first << "\n" << describe(sites);
    }
    // The int[5] and nothing for the refused length.
    EXPECT_EQ(16 + 4 * 5 + 4, sites.at({"Allocations.jniNewIntArray", "int[]"}).bytes);
  }
}

// One start or stop in the control program: its answer, the allocation bits of the mode word and the settings after it,
// and its profiler message, if any.
struct AllocationStep {
  std::string step;
  std::string answer;
  uint64_t bits;
  int32_t recordEach;
  int32_t sizeLimit;
  std::string message;  // empty: none
  std::string detail;
};

TEST_F(AllocationTest, StartsAndStopsAnswerEachStateWithTheirTexts) {
  const std::string cannot = "Cannot start allocation recording";
  const std::vector<AllocationStep> steps = {
      {"start:1:0:2", "null", 0x2, 1, 0, "Allocation recording started (exact stacks)", "recordEach=1 sizeLimit=0"},
      {"start:5:100:0x2002", cannot + ": already started (exact stacks)", 0x2, 1, 0, cannot,
       "already started (exact stacks)"},
      {"start:1:1:0x6002", "Bad mode: 24578", 0x2, 1, 0, "", ""},
      {"start:-1:5:2", "Incorrect value passed for 'recordEach': -1", 0x2, 1, 0, "", ""},
      {"start:5:-3:0x2002", "Incorrect value passed for 'sizeLimit': -3", 0x2, 1, 0, "", ""},
      {"stop", "-", 0, 1, 0, "Allocation recording stopped (exact stacks)", ""},
      {"stop", "-", 0, 1, 0, "", ""},
      {"start:-1:-1:0x4002", "null", 0x4002, 1, 0, "Allocation recording started (object counting)", ""},
      {"start:1:1:2", cannot + ": already started (object counting)", 0x4002, 1, 0, cannot,
       "already started (object counting)"},
      {"stop", "-", 0, 1, 0, "Allocation recording stopped (object counting)", ""},
      {"start:7:4096:0x2002", "null", 0x2002, 7, 4096, "Allocation recording started (sampled stacks)",
       "recordEach=7 sizeLimit=4096"},
      {"start:1:1:0x4002", cannot + ": already started (sampled stacks)", 0x2002, 7, 4096, cannot,
       "already started (sampled stacks)"},
      {"stop", "-", 0, 7, 4096, "Allocation recording stopped (sampled stacks)", ""},
  };
  std::vector<std::string> arguments{"control"};
  for (const AllocationStep& step : steps) arguments.push_back(step.step);
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    fs::remove_all(logDir());
    fs::create_directories(logDir());
    const ProgramRun run = runOnRoad(road, arguments, "onexit=snapshot");
    ASSERT_EQ(0, run.exitCode) << run.output;
    std::istringstream lines(run.output);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << run.output;
    EXPECT_EQ(0u, cpucontrol::statusOf(line) & allocationModeBits) << line;
    std::vector<cpucontrol::Message> expectedMessages;
    std::vector<std::string> expectedLog;
    for (const AllocationStep& step : steps) {
      ASSERT_TRUE(std::getline(lines, line)) << run.output;
      const std::string expected = step.step + " -> " + step.answer + " status=0x";
      ASSERT_EQ(0u, line.rfind(expected, 0)) << line << "\nexpected: " << expected;
      EXPECT_EQ(step.bits, cpucontrol::statusOf(line) & allocationModeBits) << line;
      EXPECT_NE(std::string::npos,
                line.find(" each=" + std::to_string(step.recordEach) + " limit=" + std::to_string(step.sizeLimit)))
          << line;
      if (step.message.empty()) continue;
      expectedMessages.emplace_back("Profiler", step.message, step.detail);
      expectedLog.push_back(step.message + (step.detail.empty() ? "" : ": " + step.detail) + "\n");
    }
    EXPECT_EQ(expectedMessages, cpucontrol::messageRows(onlySnapshot()));
    const std::string log = logs();
    EXPECT_TRUE(containsInOrder(log, expectedLog));
  }
}

TEST_F(AllocationTest, SampledStacksLeaveCpuSamplingRunning) {
  const ProgramRun run = runOnRoad(roads[0], {"control", "start:1:0:0x2002", "stop"}, "sampling");
  ASSERT_EQ(0, run.exitCode) << run.output;
  std::istringstream lines(run.output);
  std::string line;
  while (std::getline(lines, line)) EXPECT_EQ(0x4u, cpucontrol::statusOf(line) & 0x6100c) << line;
}

TEST_F(AllocationTest, AStartWhoseCallbackBodiesTheJvmRefusesRollsBack) {
  const ProgramRun run =
      runOnRoad(roads[1], {"refusedBodies"}, "", {std::string("-javaagent:") + TALLYSCOPE_ROAD_AGENT_JAR});
  ASSERT_EQ(0, run.exitCode) << run.output;
  const std::string refused =
      "Cannot start allocation recording: callbacks cannot be defined, likely due to a conflict with another agent";
  const struct {
    std::string step;
    uint64_t bits;
  } steps[] = {
      {"start:1:0:2 -> " + refused, 0},
      {"start:0:0:0x4002 -> " + refused, 0},
      {"start:1:0:2 -> null", 0x2},
  };
  std::istringstream lines(run.output);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line)) << run.output;
  for (const auto& step : steps) {
    ASSERT_TRUE(std::getline(lines, line)) << run.output;
    EXPECT_EQ(0u, line.rfind(step.step + " status=0x", 0)) << line;
    EXPECT_EQ(step.bits, cpucontrol::statusOf(line) & allocationModeBits) << line;
  }
  // The start after the refusals records.
  EXPECT_GE(profiletables::figure(run.output, "counted="), 10) << run.output;
  EXPECT_TRUE(containsInOrder(logs(), {refused, refused, "Allocation recording started (exact stacks)"}));
}

// The exit's snapshot and the JVM's end while eight threads allocate under recording, in each mode: the
// JVM reports the frees of the recorded objects until the exit, which must not meet them on its way. In
// the last two, one of the threads also asks for a collection every 200 rounds, so that frees are reported
// all the time. Every fourth pair of runs records through instrumentation, the others through heap sampling.
TEST_F(AllocationTest, ExitWhileEightThreadsAllocateEndsCleanlyEveryTime) {
  const struct {
    const char* name;
    std::string options;
    const char* startedMode;  // started by the program when not empty
    const char* program;      // the way of Allocations that allocates
  } modes[] = {{"exact stacks", "alloceach=1", "", "exitWhileAllocating"},
               {"sampled stacks", "onexit=snapshot", "0x2002", "exitWhileAllocating"},
               {"counting", "onexit=snapshot", "0x4002", "exitWhileAllocating"},
               {"exact stacks while collecting", "alloceach=1", "", "exitWhileCollecting"},
               {"one in ten while collecting", "alloceach=10", "", "exitWhileCollecting"}};
  const int runsWanted = exitRunCount(40);
  constexpr int parallel = 8;
  // One budget for all the modes: each makes at least the minimum.
  const auto deadline = exitRunDeadline();
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    const fs::path snapshots = snapshotDir() / mode.name;
    const std::vector<std::string> failures = exitRunFailures(
        runsWanted, parallel,
        [&](int i, const fs::path& dir) {
          // The snapshot on exit holds the garbage the allocators left since the last collection: a small
          // young generation keeps it small.
          std::vector<std::string> command{java, "-Xmn32m"};
          if (i % 4 >= 2) command.push_back("-agentpath:" + helper + "=holdsampling");
          command.push_back("-agentpath:" + library + "=" + optionsWith(mode.options + ",dir=" + dir.string()));
          for (const char* part : {"-cp", programs.c_str(), "Allocations", mode.program}) command.push_back(part);
          command.push_back(leavingWay(i).name);
          if (*mode.startedMode != 0) command.push_back(mode.startedMode);
          const std::string output = (fs::path(work.path()) / (std::string(mode.name) + std::to_string(i))).string();
          return runProgram(command, output + ".txt", {}, exitRunTimeLimit);
        },
        snapshots, deadline);
    for (size_t i = 0; i < failures.size(); i++) EXPECT_EQ("", failures[i]) << "run " << i;
  }
  EXPECT_EQ(std::string::npos, logs().find("error")) << "an error was logged";
  // Each run that recorded objects took the JVM's ObjectFree events out of its exit, knowing the thread that
  // posts them.
  EXPECT_EQ(std::string::npos, logs().find("warning: exit")) << logs();
  EXPECT_EQ(std::string::npos, logs().find("service thread was not seen")) << logs();
}

}  // namespace
