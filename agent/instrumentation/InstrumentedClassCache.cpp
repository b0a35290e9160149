/*
 * Keeps, per class name, the last two instrumented results and hands one back when the same bytes
 * come again in the same state. find moves a hit to the front of its name's slots. store reuses
 * the last slot's object, shifts the rest back and puts the new version first, so slot 0 holds the
 * one used last.
 */
#include "agent/instrumentation/InstrumentedClassCache.h"

#include <cstring>
#include <utility>

namespace {

bool sameBytes(const std::vector<uint8_t>& kept, const uint8_t* given, int32_t givenLength) {
  // The lengths are compared first, so memcmp reads no more than both buffers hold.
  return kept.size() == size_t(givenLength) && std::memcmp(kept.data(), given, size_t(givenLength)) == 0;
}

}  // namespace

const InstrumentedVersion* InstrumentedClassCache::find(const YString& name, const ClassRoadState& state,
                                                        const uint8_t* given, int32_t givenLength) {
  const auto named = byName.find(std::string(name.data, size_t(name.length)));
  if (named == byName.end()) return nullptr;
  Versions& versions = named->second;
  for (int32_t i = 0; i < versionsPerClass; i++) {
    const InstrumentedVersion* version = versions[i].get();
    if (version == nullptr || !(version->state == state) || !sameBytes(version->given, given, givenLength)) continue;
    // The swap moves only ownership, so the returned pointer stays valid.
    std::swap(versions[0], versions[i]);
    hitCount++;
    return version;
  }
  return nullptr;
}

void InstrumentedClassCache::store(const YString& name, const ClassRoadState& state, const uint8_t* given,
                                   int32_t givenLength, const uint8_t* made, int32_t madeLength,
                                   const PatchedMethods& methods) {
  Versions& versions = byName[std::string(name.data, size_t(name.length))];
  // The last slot is the least recently used one: its object, and its vectors' storage, are
  // reused; an empty slot gets a new version.
  std::unique_ptr<InstrumentedVersion> version(versions[versionsPerClass - 1].release());
  if (version == nullptr) version = std::make_unique<InstrumentedVersion>();
  version->state = state;
  version->given.assign(given, given + givenLength);
  version->made.assign(made, made + madeLength);
  version->methods = methods;
  // Shifting from the end, slot 0 moves to slot 1 and is left empty for the new version.
  for (int32_t i = versionsPerClass - 1; i > 0; i--) versions[i] = std::move(versions[i - 1]);
  versions[0] = std::move(version);
}

InstrumentedClassCache& instrumentedClassCache() {
  static InstrumentedClassCache* const cache = new InstrumentedClassCache();
  return *cache;
}
