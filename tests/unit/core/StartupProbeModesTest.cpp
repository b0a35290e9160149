/*
 * Tests the process-wide map from probe class name to activity mode that startup fills from the
 * options. Every fixture test empties that shared map before and after it runs, so no test sees
 * another test's entries. applyProbeToken does what the main option pass does: it classifies a
 * probe token, turns its key into a mode, expands a leading-dot name to the probe package, and
 * passes the result to addProbeActivityPattern. The tests read the map back in insertion order and
 * compare it with the nine monitoring probes, covering how enabling, disabling, exact names and
 * wildcard patterns add, change or remove entries.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "agent/state/OptionString.h"
#include "agent/state/Options.h"
#include "agent/state/StartupProbeModes.h"

namespace {

using Entries = std::vector<std::pair<std::string, int32_t>>;

// The order in which enableMonitoringProbes is expected to add them. Indices 2, 6 and 7 are the
// names containing "Test", and 6, 7 and 8 are the names that begin with "T" after the package.
const char* const monitoringProbes[] = {
    "com.brantel.probes.tallyscope.Ant",        "com.brantel.probes.tallyscope.Gradle",
    "com.brantel.probes.tallyscope.JUnitTests", "com.brantel.probes.tallyscope.Maven",
    "com.brantel.probes.tallyscope.Processes",  "com.brantel.probes.tallyscope.ShutdownHook",
    "com.brantel.probes.tallyscope.TestNg",     "com.brantel.probes.tallyscope.TestsSupport",
    "com.brantel.probes.tallyscope.Threads",
};

// Pairs each key with the value at the same index, so an equality check on the result also checks
// insertion order.
Entries entries() {
  const YStringMap<PROBE_ACTIVITY_MODE>& modes = startupProbeModes();
  Entries result;
  for (int32_t i = 0; i < modes.keys.size; i++) result.emplace_back(modes.keys[i].data, modes.values[i]);
  return result;
}

Entries monitoringProbesWith(int32_t mode) {
  Entries result;
  for (const char* name : monitoringProbes) result.emplace_back(name, mode);
  return result;
}

// The map is the process's one; each test starts from an empty one.
class StartupProbeModes : public ::testing::Test {
 protected:
  void SetUp() override { empty(); }
  void TearDown() override { empty(); }
  // Loops on the size instead of iterating, because each remove shrinks keys; removing keys[0]
  // each time ends at an empty map.
  static void empty() {
    YStringMap<PROBE_ACTIVITY_MODE>& modes = startupProbeModes();
    while (modes.keys.size > 0) modes.remove(YString(modes.keys[0]));
  }
  // What the main pass does with a probe token.
  static void applyProbeToken(const char* token) {
    const OptionToken parsed = classifyOptionToken(token);
    // Any key other than disable, auto or off gives PROBE_ON, which is how "probe_on=" tokens are
    // applied.
    const int32_t mode = parsed.key == OptionKey::ProbeDisable ? PROBE_DISABLE
                         : parsed.key == OptionKey::ProbeAuto  ? PROBE_AUTO
                         : parsed.key == OptionKey::ProbeOff   ? PROBE_OFF
                                                               : PROBE_ON;
    // The leading-dot name is expanded before the pattern is added, so ".Gradle" and the full
    // class name reach the map as the same entry.
    addProbeActivityPattern(qualifyProbeClassName(parsed.value), mode);
  }
};

}  // namespace

TEST_F(StartupProbeModes, MonitoringProbesComeAndGoTogether) {
  addEnabledProbeClass("p.Mine");
  // p.Mine was added first, so it stays ahead of the nine monitoring probes.
  enableMonitoringProbes();
  Entries expected{{"p.Mine", PROBE_ON}};
  const Entries monitoring = monitoringProbesWith(PROBE_ON);
  expected.insert(expected.end(), monitoring.begin(), monitoring.end());
  EXPECT_EQ(entries(), expected);

  // Enabling again turns a probe that was switched off back on, in its place.
  applyProbeToken("probe_off=.Gradle");
  enableMonitoringProbes();
  EXPECT_EQ(entries(), expected);

  // Disabling removes only the monitoring probes; the class added by addEnabledProbeClass stays.
  disableMonitoringProbes();
  EXPECT_EQ(entries(), (Entries{{"p.Mine", PROBE_ON}}));
  removeEnabledProbeClass("p.Mine");
  // Removing a class that is already gone does nothing more, and the map still ends empty.
  removeEnabledProbeClass("p.Mine");
  EXPECT_TRUE(entries().empty());
}

TEST_F(StartupProbeModes, ProbeOffAddsANamedProbeThenTurnsItOff) {
  applyProbeToken("probe_off=.Maven");
  EXPECT_EQ(entries(), (Entries{{"com.brantel.probes.tallyscope.Maven", PROBE_OFF}}));

  // The main pass enables the monitoring probes first; Maven keeps its place and is On again.
  enableMonitoringProbes();
  // Maven, added by probe_off, comes first, followed by the other eight in list order. Index 3 of
  // the list is Maven, so it is erased there and put back at the front.
  Entries expected = monitoringProbesWith(PROBE_ON);
  expected.erase(expected.begin() + 3);
  expected.insert(expected.begin(), {"com.brantel.probes.tallyscope.Maven", PROBE_ON});
  EXPECT_EQ(entries(), expected);

  // An exact name that is already present only changes its mode, keeping its place.
  applyProbeToken("probe_auto=.Maven");
  expected[0].second = PROBE_AUTO;
  EXPECT_EQ(entries(), expected);
}

TEST_F(StartupProbeModes, PatternsChangeOrForgetTheNamesTheyMatch) {
  enableMonitoringProbes();
  Entries expected = monitoringProbesWith(PROBE_ON);

  applyProbeToken("probe_off=*Test*");  // a pattern adds nothing
  // Marks JUnitTests, TestNg and TestsSupport.
  for (int index : {2, 6, 7}) expected[index].second = PROBE_OFF;
  EXPECT_EQ(entries(), expected);

  applyProbeToken("probe_auto=com.brantel.probes.tallyscope.T*");
  for (int index : {6, 7, 8}) expected[index].second = PROBE_AUTO;
  EXPECT_EQ(entries(), expected);

  // probe_on=* sets every existing entry back to On and adds nothing.
  applyProbeToken("probe_on=*");
  expected = monitoringProbesWith(PROBE_ON);
  EXPECT_EQ(entries(), expected);

  applyProbeToken("probe_disable=*Test*");
  applyProbeToken("probe_disable=.Gradle");
  applyProbeToken("probe_disable=p.Absent");  // disabling never adds
  applyProbeToken("probe_on=p.New");
  // The disabled names are removed, not set Off: JUnitTests, TestNg, TestsSupport and Gradle are
  // gone, p.Absent was never added, and p.New, an exact name, is appended at the end.
  expected = {
      {"com.brantel.probes.tallyscope.Ant", PROBE_ON},       {"com.brantel.probes.tallyscope.Maven", PROBE_ON},
      {"com.brantel.probes.tallyscope.Processes", PROBE_ON}, {"com.brantel.probes.tallyscope.ShutdownHook", PROBE_ON},
      {"com.brantel.probes.tallyscope.Threads", PROBE_ON},   {"p.New", PROBE_ON}};
  EXPECT_EQ(entries(), expected);

  applyProbeToken("probe_off=*maven");  // case-sensitive, whole name
  EXPECT_EQ(entries(), expected);
}

TEST_F(StartupProbeModes, DisablingEverythingEmptiesTheMap) {
  enableMonitoringProbes();
  addEnabledProbeClass("p.Mine");
  // probe_disable=* removes every entry, the one from addEnabledProbeClass included; the wildcard
  // that follows then has nothing to match and adds nothing.
  applyProbeToken("probe_disable=*");
  EXPECT_TRUE(entries().empty());
  applyProbeToken("probe_on=*");
  EXPECT_TRUE(entries().empty());
}

TEST(QualifyProbeClassName, PrefixesOnlyALeadingDot) {
  EXPECT_STREQ(qualifyProbeClassName(".Maven").data, "com.brantel.probes.tallyscope.Maven");
  // Only a leading dot is replaced by the package prefix, even when nothing follows the dot. Other
  // names, patterns and the empty string pass through unchanged.
  EXPECT_STREQ(qualifyProbeClassName(".").data, "com.brantel.probes.tallyscope.");
  EXPECT_STREQ(qualifyProbeClassName("p.q.Mine").data, "p.q.Mine");
  EXPECT_STREQ(qualifyProbeClassName("*Test*").data, "*Test*");
  EXPECT_STREQ(qualifyProbeClassName("").data, "");
}
