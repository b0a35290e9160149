#pragma once

#include <jni.h>

// Whether the classes that a class loader defines can reach the agent's Java side, which instrumented and
// woven code calls. The agent's archive is on the boot class path, so every loader that delegates to it
// sees that side; an isolating loader (of a build tool, a module system, an application server) may not,
// and code naming classes it cannot see would fail with NoClassDefFoundError. Classes of a loader that is
// not known to see it are left as they come.
//
// The class-file hook never runs a loader's code: it answers from what the JVM knows (LoaderVerdicts.h).
// The boot loader (null), and every loader before the JVM's live phase, see the agent's classes; so does
// a loader that asks its parent first and whose parent sees them. Of a loader with a loadClass of its own
// nothing is known until the loader-question thread has asked it, outside every hook and lock; until then
// its classes are left as they come, and the log says so once per loader. Once it is known to see the
// agent's classes, the classes it defined meanwhile are retransformed.
bool loaderSeesAgentClasses(JNIEnv* env, jobject loader);

// The work of the agent thread "BZPAgent-LoaderQuestions" until the JVM dies. Of each loader with a
// loadClass of its own whose classes were left as they came, it watches what the loader resolved: once
// the program had it resolve a class that another loader defined (outside java.*), so that asking for one
// more such name takes no lock that the program did not take that way already, it asks the loader for
// the agent's Callback class, once, on this thread. A loader whose question fails (an error other than
// ClassNotFoundException or NoClassDefFoundError) is asked again later, three times at most. A loader
// found to see the agent's classes has the classes it defined meanwhile retransformed, and so have the
// loaders below it that ask it first.
void answerLoaderQuestions(JNIEnv* env);

// Retransforms the class on the loader-question thread once the program has linked it (see
// retransformWouldLink): until then nothing of it has run. Classes that are never linked wait for good.
void retransformOnceLinked(JNIEnv* env, jclass klass);

// At the JVM's death: the log's one line on the classes left as they came because their loaders were never
// known to see the agent's classes, by loader class, the loaders gone before included.
void logUndecidedLoaders(JNIEnv* env);
