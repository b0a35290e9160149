#pragma once

#include <jni.h>

// Whether the classes that a class loader defines can reach the agent's Java side, which instrumented and
// woven code calls. The agent's archive is on the boot class path, so every loader that delegates to it
// sees that side; an isolating loader (of a build tool, a module system, an application server) may not,
// and code naming classes it cannot see would fail with NoClassDefFoundError. Classes of such a loader are
// left as they come.
//
// A loader is asked once, by loading the Callback class through it and checking that the boot loader
// defined what it answered; the answer is kept as a tag on the loader, and a loader that does not see the
// agent's classes is logged once. Asking runs the loader's Java code, so it happens only when `mayAsk`
// (a class being loaded, not one being retransformed while the agent may hold its lock) and never while
// this thread is already asking; a loader not yet asked then counts as not seeing them, for this class
// only. The boot loader (null) and every loader before the JVM's live phase count as seeing them. The first
// ten loaders that do not see them are logged, the later ones counted.
bool loaderSeesAgentClasses(JNIEnv* env, jobject loader, bool mayAsk);

// At an attach, before any class loaded so far is retransformed: asks the loader of every such class, so
// that retransformations, which never ask, know them all. Runs outside every agent lock.
void askLoadersOfLoadedClasses(JNIEnv* env);
