#pragma once

#include <memory>

#include "agent/platform/YCriticalSection.h"
#include "agent/support/ClassNameSet.h"
#include "agent/support/YString.h"

// A JVM started with the agent but with no recording mode that runs instrumented code (CPU tracing, call
// counting, allocation recording by instrumentation) would pay for the dormant entry, exit, line and
// allocation calls in every method: a slower start while the larger classes load and run interpreted,
// and less inlining once they are compiled. So until the first such mode starts, the class road leaves
// that instrumentation out and remembers each class it would have instrumented; the mode's start
// retransforms those classes, and from then on every class is instrumented as it loads. Native wrapping
// and probes are not deferred. Everything here runs under "ourLock".

// Defers the instrumentation from now on; called at start-up, before the first class loads.
void deferMethodInstrumentation();
// Whether the instrumentation is still deferred.
bool isMethodInstrumentationDeferred();
// Remembers the class (Java name, with dots) that the class road loaded without the instrumentation it defers.
void rememberDeferredClass(const YString& name);
// Ends the deferral. The Java names of the classes loaded meanwhile, or null when nothing was deferred
// (never, or already ended).
std::unique_ptr<ClassNameSet> endMethodInstrumentationDeferral(const YCriticalSectionLock& held);
