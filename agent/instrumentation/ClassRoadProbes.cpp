/*
 * Keeps the process-wide pointer to the probe registry's answers, starting at an empty registry's
 * answers, which say no to every class.
 */
#include "agent/instrumentation/ClassRoadProbes.h"

#include <atomic>

namespace {

constexpr ClassRoadProbes noProbes{
    [](const YString&) { return false; },
    [](ClassFile&, const YString&) { return false; },
    [](const YString&, const YString&) { return false; },
    [](const YString&) { return false; },
    [](ClassFile&, const YString&, const YString&, CallbackRoad) { return false; },
};

std::atomic<const ClassRoadProbes*> installed{&noProbes};

}  // namespace

// Null goes back to the empty answers, so classRoadProbes never reads through a null pointer.
void installClassRoadProbes(const ClassRoadProbes* probes) { installed.store(probes != nullptr ? probes : &noProbes); }

const ClassRoadProbes& classRoadProbes() { return *installed.load(); }
