#pragma once

#include <cstdint>
#include <memory>

#include "agent/platform/YCriticalSection.h"
#include "agent/support/YSet.h"
#include "agent/support/YString.h"

// A JVM started with the agent but with no recording mode that runs instrumented code (CPU tracing, call
// counting, allocation recording by instrumentation) would pay for the dormant entry, exit, line and
// allocation calls in every method: a slower start while the larger classes load and run interpreted,
// and less inlining once they are compiled. So until the first such mode starts, the class road leaves
// that instrumentation out and remembers each class it would have instrumented; the mode's start
// retransforms those classes, and from then on every class is instrumented as it loads. Native wrapping
// and probes are not deferred. Everything here runs under "ourLock".

// The classes loaded while the instrumentation was deferred, as 64-bit hashes of their Java names: a
// program that defines classes for as long as it runs adds a few bytes per class, and a hash that two
// names share costs one needless retransformation at most.
class DeferredClasses {
 public:
  void add(const YString& javaName);
  bool contains(const YString& javaName) const;
  int32_t size() const { return hashes.count; }

 private:
  YSet<int64_t> hashes{1024};
};

// Defers the instrumentation from now on; called at start-up, before the first class loads.
void deferMethodInstrumentation();
// Whether the instrumentation is still deferred.
bool isMethodInstrumentationDeferred();
// Remembers the class (Java name, with dots) that the class road loaded without the instrumentation it
// defers.
void rememberDeferredClass(const YString& javaName);
// Ends the deferral. The classes loaded meanwhile, or null when nothing was deferred (never, or already
// ended).
std::unique_ptr<DeferredClasses> endMethodInstrumentationDeferral(const YCriticalSectionLock& held);
