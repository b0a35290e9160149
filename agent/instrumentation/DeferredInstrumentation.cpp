#include "agent/instrumentation/DeferredInstrumentation.h"

#include <atomic>

namespace {

// Read by the class road and the mode starts under "ourLock"; atomic for the readers without it.
std::atomic<bool> deferred{false};
// The classes loaded while deferred; null otherwise.
DeferredClasses* deferredClasses = nullptr;

// FNV-1a over the name's bytes; 0, which the set cannot hold, becomes 1.
int64_t nameHash(const YString& javaName) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (int32_t i = 0; i < javaName.length; i++) {
    hash = (hash ^ uint8_t(javaName.data[i])) * 0x100000001b3ULL;
  }
  return hash == 0 ? 1 : int64_t(hash);
}

}  // namespace

void DeferredClasses::add(const YString& javaName) { hashes.add(nameHash(javaName)); }

bool DeferredClasses::contains(const YString& javaName) const { return hashes.contains(nameHash(javaName)); }

void deferMethodInstrumentation() {
  if (deferredClasses == nullptr) deferredClasses = new DeferredClasses();
  deferred.store(true);
}

bool isMethodInstrumentationDeferred() { return deferred.load(); }

void rememberDeferredClass(const YString& javaName) {
  if (deferredClasses != nullptr) deferredClasses->add(javaName);
}

std::unique_ptr<DeferredClasses> endMethodInstrumentationDeferral(const YCriticalSectionLock&) {
  deferred.store(false);
  std::unique_ptr<DeferredClasses> classes(deferredClasses);
  deferredClasses = nullptr;
  return classes;
}
