#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/instrumentation/CallbackRoad.h"
#include "agent/instrumentation/ClassInstrumenter.h"
#include "agent/support/YString.h"

// The instrumented versions of classes that the program or another agent redefines. Hot-swap tools,
// mocking libraries and test frameworks switch a class between a few versions again and again; a version
// that comes again goes back as the road made it the last time, without a parse and a patch, and its
// methods are marked as the road marked them (markPatchedMethods). A version answers only for the same
// class name, the same bytes (their length, then every byte) and the same state of what else the road
// reads (ClassRoadState). Each class name keeps its two versions used last, so the cache grows with the
// classes redefined, never with their redefinitions. Under "ourLock".

// What the road's result depends on besides the class's name and bytes, where it can change while the
// process runs: the Callback class the calls go to, the instrumentation and recording modes, and the
// database whose method ids and counters the code names.
struct ClassRoadState {
  CallbackRoad road;
  uint64_t agentFlags;
  uint64_t profilingFlags;
  const void* database;
  bool operator==(const ClassRoadState& other) const {
    return road == other.road && agentFlags == other.agentFlags && profilingFlags == other.profilingFlags &&
           database == other.database;
  }
};

struct InstrumentedVersion {
  ClassRoadState state;
  std::vector<uint8_t> given;  // the class file as it came to the road
  std::vector<uint8_t> made;   // the class file the road handed back
  PatchedMethods methods;
};

class InstrumentedClassCache {
 public:
  static constexpr int32_t versionsPerClass = 2;

  // The version of the class `name` made from these bytes in this state, or null.
  const InstrumentedVersion* find(const YString& name, const ClassRoadState& state, const uint8_t* given,
                                  int32_t givenLength);
  // Keeps what the road made of the bytes, in place of the class's version used least recently.
  void store(const YString& name, const ClassRoadState& state, const uint8_t* given, int32_t givenLength,
             const uint8_t* made, int32_t madeLength, const PatchedMethods& methods);
  // The versions found so far.
  int64_t hits() const { return hitCount; }

 private:
  // The most recently used first.
  using Versions = std::array<std::unique_ptr<InstrumentedVersion>, versionsPerClass>;
  std::unordered_map<std::string, Versions> byName;
  int64_t hitCount = 0;
};

// The process's cache, never destroyed: a class may still be redefined while the process exits.
InstrumentedClassCache& instrumentedClassCache();
