#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstdint>

#include "agent/support/RawMonitorHold.h"
#include "agent/support/YString.h"
#include "agent/support/YVector.h"

// What the JVM tells of a class loader without running any of its code, and the loaders whose classes
// the class-file hook left as they came for want of an answer. What is known of a loader is its tag in
// the environment loaderJvmti; one raw monitor guards the changes of those tags and the table of
// undecided loaders, and the loader-question thread waits on it.

enum class LoaderVerdict { sees, blind, undecided };

// The loaders' monitor, held for the life of the object; re-entrant.
class LoaderMonitorHold : public RawMonitorHold {
 public:
  LoaderMonitorHold();
};

// Whether the loader sees the agent's Java side. A loader met for the first time is judged by its class:
// one whose loadClass is ClassLoader's own or the JDK's asks its parent first (the boot loader when the
// parent is null) and sees what that one sees; one with a loadClass of its own stays undecided until
// decideLoader. Reads fields and tags only; a pending exception is set aside meanwhile.
LoaderVerdict loaderVerdict(JNIEnv* env, jobject loader);

// The answer that the loader, with a loadClass of its own, gave the loader-question thread.
void decideLoader(jobject loader, bool sees);

// A loader whose classes the hook left as they came, until it is decided. Read and changed under the
// loaders' monitor; the hook adds and counts, the loader-question thread does the rest.
struct UndecidedLoader {
  jweak loader = nullptr;  // null: a free entry
  YString name;            // of the loader's class, for the log
  bool ownLoadClass = false;
  int64_t leftOut = 0;  // classes left as they came
  // The question's schedule, for a loader with a loadClass of its own.
  int64_t nextLookNs = 0;
  int64_t lookPauseNs = 0;
  jint resolvedAtLook = -1;  // how many classes it had resolved at the last look
  int32_t failedQuestions = 0;
  // The thread's pass that first found it decided; its classes are retransformed a pass later, when the
  // classes whose hooks met it undecided are surely defined.
  int64_t decidedInPass = -1;
};
YVector<UndecidedLoader>& undecidedLoaders();
// The loader's entry, `made` now when it had none. Under the monitor.
UndecidedLoader& undecidedLoaderEntry(JNIEnv* env, jobject loader, bool& made);
// Frees the entry and takes its number off the loader's tag. Under the monitor.
void forgetUndecidedLoader(JNIEnv* env, int32_t index);

// The loader's class name ("org.example.PluginLoader"), or "?".
YString loaderClassName(JNIEnv* env, jobject loader);

// Counts, for the log at the JVM's death, the classes left as they came of a loader of that class that is
// gone, or ends, undecided. Under the monitor.
void countUndecidedLoader(const UndecidedLoader& entry);
// "<loader class>: <loaders> loaders, <classes> classes; ..." of those counted so far, in the order met.
// Under the monitor.
YString undecidedLoadersText();
