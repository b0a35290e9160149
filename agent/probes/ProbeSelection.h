#pragma once

#include "agent/classfile/ClassFile.h"
#include "agent/instrumentation/CallbackRoad.h"
#include "agent/support/YString.h"

// What the probe registry answers and does for one class on the class-file-load road: whether a probe
// may reach the class, whether it is the own class of an inactive probe, and the edits that follow from
// it. The road, below the probes, asks through the answers that installProbeSelection hands it. Each call holds probeRegistryLock() for its own walk; the caller holds "ourLock". `name` is the
// internal form, `javaName` the same name in Java form.

// Whether the class is the own class of an inactive probe (Off, or Auto while neither CPU sampling nor
// tracing runs), whose callbacks get stubs. The one registry walk that every class pays for compares
// names only.
bool isInactiveProbeClass(const YString& name);

// Stubs the callbacks of an inactive probe's class; true when the class changed. The probe is looked up
// again, since the registry may have changed since isInactiveProbeClass.
bool stubProbeCallbacks(ClassFile& model, const YString& name);

// Whether a registered probe may weave the class: it applies to every class, or one of its including
// class patterns reaches it. A probe is never woven into its own class, nor one on its way out.
bool anyProbeMayApply(const YString& name, const YString& javaName);

// anyProbeMayApply for a class known by its Java name only.
bool probeMayWeaveClass(const YString& javaName);

// Weaves, in registration order, every probe whose class patterns accept the class: its accepted
// patterns split into the including and the excluding ones, its callbacks called on `road`. True when
// some probe changed the class.
bool weaveProbes(ClassFile& model, const YString& name, const YString& javaName, CallbackRoad road);

// Hands these answers to the class road (ClassRoadProbes); the registry does so before it takes probes.
void installProbeSelection();
