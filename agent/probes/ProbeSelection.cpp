/*
 * Answers the class-file-load road's questions about probes by walking ourProbeDescriptors under
 * probeRegistryLock(), and applies the edits that follow to the ClassFile model. A cheap name-only
 * check finds an inactive probe's own class, whose callbacks are then stubbed after a second
 * lookup. Pattern checks decide whether any probe may reach a class, and weaveProbes instruments
 * it with each accepting probe in turn. installProbeSelection hands these functions to the road,
 * which has nothing to call before that.
 */
#include "agent/probes/ProbeSelection.h"

#include "agent/instrumentation/ClassRoadProbes.h"
#include "agent/probes/ProbeCallbackStubs.h"
#include "agent/probes/ProbeEligibility.h"
#include "agent/probes/ProbeRegistry.h"
#include "agent/probes/ProbeWeaver.h"
#include "agent/state/AgentFlags.h"

namespace {

// Off, or Auto while neither CPU sampling nor tracing runs (call counting does not count). Read under the
// registry lock.
bool isInactive(const ProbeDescriptor& probe) {
  // The mode lives on the owning TopProbe, so every class registered under one probe name, inner
  // classes included, shares it.
  const PROBE_ACTIVITY_MODE mode = probe.owner->mode;
  return mode == PROBE_OFF || (mode == PROBE_AUTO && !isTracingModeOn());
}

// The first registered probe of the class's name, or null. Under the registry lock.
const ProbeDescriptor* probeOfClass(const YString& name) {
  // Linear scan in registration order by internal name; when one class name was registered more
  // than once, the earlier entry wins.
  for (int32_t p = 0; p < ourProbeDescriptors.size; p++) {
    if (ourProbeDescriptors[p]->className.equals(name)) return ourProbeDescriptors[p];
  }
  return nullptr;
}

}  // namespace

bool isInactiveProbeClass(const YString& name) {
  YCriticalSectionLock held(&probeRegistryLock(), "Instrumentation:probeClass");
  const ProbeDescriptor* probe = probeOfClass(name);
  // A class that no registered probe belongs to is never inactive.
  return probe != nullptr && isInactive(*probe);
}

bool stubProbeCallbacks(ClassFile& model, const YString& name) {
  YCriticalSectionLock held(&probeRegistryLock(), "Instrumentation:probeStubs");
  const ProbeDescriptor* probe = probeOfClass(name);
  // The && order stops before instrumentProbeCallbacks when the probe is gone or has become active
  // since the earlier check.
  return probe != nullptr && isInactive(*probe) && instrumentProbeCallbacks(*probe, model);
}

bool anyProbeMayApply(const YString& name, const YString& javaName) {
  YCriticalSectionLock held(&probeRegistryLock(), "Instrumentation:probeTest");
  for (int32_t p = 0; p < ourProbeDescriptors.size; p++) {
    const ProbeDescriptor& probe = *ourProbeDescriptors[p];
    // The own-class test compares the internal name, while the patterns below see the Java name,
    // so both arguments must name the same class.
    if (probe.className.equals(name) || probe.state == PROBE_STATE_UNREGISTERING) continue;
    // The CPU tracing support answers true for any class without its patterns being read;
    // excluding patterns are never consulted here, so true only means a weave may happen.
    if (probe.isCpuTracingSupport) return true;
    for (int32_t i = 0; i < probe.patternCount(); i++) {
      if (!probe.negated[i] && canProbeClass(javaName, probe.classPatterns[i])) return true;
    }
  }
  return false;
}

// Builds the internal form by turning every '.' into '/', e.g. "a.b.C" becomes "a/b/C" for the
// own-class comparison.
bool probeMayWeaveClass(const YString& javaName) { return anyProbeMayApply(javaName.replaceAll(".", "/"), javaName); }

bool weaveProbes(ClassFile& model, const YString& name, const YString& javaName, CallbackRoad road) {
  YCriticalSectionLock held(&probeRegistryLock(), "Instrumentation:probes");
  bool woven = false;
  for (int32_t p = 0; p < ourProbeDescriptors.size; p++) {
    const ProbeDescriptor& probe = *ourProbeDescriptors[p];
    // A probe on its way out is no longer woven, so that the retransformation removing it succeeds.
    if (probe.className.equals(name) || probe.state == PROBE_STATE_UNREGISTERING) continue;
    YVector<int32_t> included;
    YVector<int32_t> excluded;
    for (int32_t i = 0; i < probe.patternCount(); i++) {
      // For the CPU tracing support every pattern index is accepted whatever the class; for other
      // probes both the class pattern and the class annotation pattern at index i must match.
      const bool accepted = probe.isCpuTracingSupport ||
                            (canProbeClass(javaName, probe.classPatterns[i]) &&
                             model.hasAnnotationMatching(probe.classAnnotationPatterns[i]));
      if (accepted) (probe.negated[i] ? excluded : included).add(i);
    }
    // A probe none of whose including patterns accepted the class is skipped even when excluding
    // ones matched; once any probe reports a change, woven stays true.
    if (included.size > 0 && instrumentMethodWithProbe(model, probe, included, excluded, road)) woven = true;
  }
  return woven;
}

void installProbeSelection() {
  static constexpr ClassRoadProbes answers{isInactiveProbeClass, stubProbeCallbacks, anyProbeMayApply,
                                           probeMayWeaveClass, weaveProbes};
  // The table is static, so the pointer handed to the road stays valid after this call returns.
  installClassRoadProbes(&answers);
}
