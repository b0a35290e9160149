#pragma once

#include <cstdint>

#include "agent/probes/ProbeRegistry.h"
#include "agent/support/YString.h"

// The probe callbacks that woven code reaches through the gate (CallbackRoad.h), which makes a method
// handle for each at its call sites' first run and keeps it under the number the agent gave it.

// The number of the callback `name` with `descriptor` of the probe class `probeClass` (internal form),
// the same for the life of the process. Under "ourLock".
int32_t gateCallbackNumber(const YString& probeClass, const char* name, const YString& descriptor);

// Whether every callback of the probe names only primitive types and classes in java.*, which every
// class loader resolves alike: the type of a call site through the gate, resolved by the probed class's
// loader, must then equal the type of the callback's handle, resolved by the probe's.
bool isReachableThroughGate(const ProbeDescriptor& probe);
