#include "agent/instrumentation/DeferredInstrumentation.h"

#include <atomic>

namespace {

// Read by the class road and the mode starts under "ourLock"; atomic for the readers without it.
std::atomic<bool> deferred{false};
// The classes loaded while deferred; null otherwise.
ClassNameSet* deferredClasses = nullptr;

}  // namespace

void deferMethodInstrumentation() {
  if (deferredClasses == nullptr) deferredClasses = new ClassNameSet();
  deferred.store(true);
}

bool isMethodInstrumentationDeferred() { return deferred.load(); }

void rememberDeferredClass(const YString& name) {
  if (deferredClasses != nullptr) addClassName(*deferredClasses, name);
}

std::unique_ptr<ClassNameSet> endMethodInstrumentationDeferral(const YCriticalSectionLock&) {
  deferred.store(false);
  std::unique_ptr<ClassNameSet> names(deferredClasses);
  deferredClasses = nullptr;
  return names;
}
