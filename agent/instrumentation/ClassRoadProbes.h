#pragma once

#include "agent/instrumentation/CallbackRoad.h"
#include "agent/support/YString.h"

class ClassFile;

// What the class-file-load road asks of the probe registry, which sits above instrumentation: the probes
// install their answers when the registry takes its first probes. Until then the registry is empty, and
// the answers are an empty registry's: no class is a probe's own, no probe may weave or change a class.
// Each answer holds the registry's lock for its own walk; the caller holds "ourLock". `name` is the
// internal form, `javaName` the same name in Java form.
struct ClassRoadProbes {
  // Whether the class is the own class of an inactive probe, whose callbacks get stubs.
  bool (*isInactiveProbeClass)(const YString& name);
  // Stubs the callbacks of an inactive probe's class; true when the class changed.
  bool (*stubProbeCallbacks)(ClassFile& model, const YString& name);
  // Whether a registered probe may weave the class.
  bool (*anyProbeMayApply)(const YString& name, const YString& javaName);
  // anyProbeMayApply for a class known by its Java name only.
  bool (*probeMayWeaveClass)(const YString& javaName);
  // Weaves every probe whose class patterns accept the class, its callbacks called on `road`; true when
  // some probe changed it.
  bool (*weaveProbes)(ClassFile& model, const YString& name, const YString& javaName, CallbackRoad road);
};

// Installs the registry's answers; they must live as long as the process.
void installClassRoadProbes(const ClassRoadProbes* probes);
// The installed answers, else an empty registry's.
const ClassRoadProbes& classRoadProbes();
