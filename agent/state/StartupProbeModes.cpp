/*
 * Keeps the start-up probe modes in a heap map that is never freed. Names are edited one by one,
 * as the fixed list of monitoring probes, or through wildcard patterns from the probe options.
 */
#include "agent/state/StartupProbeModes.h"

#include "agent/support/CommonUtils.h"
#include "agent/support/YVector.h"

namespace {

const char* const monitoringProbeClasses[] = {
    "com.brantel.probes.tallyscope.Ant",        "com.brantel.probes.tallyscope.Gradle",
    "com.brantel.probes.tallyscope.JUnitTests", "com.brantel.probes.tallyscope.Maven",
    "com.brantel.probes.tallyscope.Processes",  "com.brantel.probes.tallyscope.ShutdownHook",
    "com.brantel.probes.tallyscope.TestNg",     "com.brantel.probes.tallyscope.TestsSupport",
    "com.brantel.probes.tallyscope.Threads",
};

}  // namespace

YStringMap<PROBE_ACTIVITY_MODE>& startupProbeModes() {
  static YStringMap<PROBE_ACTIVITY_MODE>* const modes = new YStringMap<PROBE_ACTIVITY_MODE>();
  return *modes;
}

void addEnabledProbeClass(const YString& name) { startupProbeModes().set(name, PROBE_ON); }

void removeEnabledProbeClass(const YString& name) { startupProbeModes().remove(name); }

void enableMonitoringProbes() {
  for (const char* name : monitoringProbeClasses) addEnabledProbeClass(name);
}

void disableMonitoringProbes() {
  for (const char* name : monitoringProbeClasses) removeEnabledProbeClass(name);
}

void addProbeActivityPattern(const YString& pattern, int32_t mode) {
  // A plain name is first added as On so that the loop sets its mode: "probe_off=X" ends with X
  // Off. A pattern with "*" adds nothing and changes only names already held.
  if (!pattern.contains("*") && mode != PROBE_DISABLE) addEnabledProbeClass(pattern);
  YStringMap<PROBE_ACTIVITY_MODE>& modes = startupProbeModes();
  // Names to forget are gathered and removed after the scan, so that removals cannot shift the
  // indices the loop walks.
  YVector<YString> disabled;
  for (int32_t i = 0; i < modes.keys.size; i++) {
    if (!matchesWildcardStrings(pattern, modes.keys[i])) continue;
    if (mode == PROBE_DISABLE) {
      disabled.add(modes.keys[i]);
    } else {
      modes.values.set(i, PROBE_ACTIVITY_MODE(mode));
    }
  }
  for (int32_t i = 0; i < disabled.size; i++) removeEnabledProbeClass(disabled[i]);
}
