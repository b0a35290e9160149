#pragma once

#include <jni.h>

// The classes that the agent's retransformations leave out because the JVM would link them first:
// linking resolves what a class names through its loader, which runs the loader's code, on the
// retransforming thread, at a moment of the agent's choosing. Nothing of such a class has run yet. The
// agent thread "BZPAgent-LinkWatch" looks at them now and then and retransforms each once the program has
// linked it, so that it gets what the class hook gives it now; a class whose linking failed waits for
// good.

// Hands the class over (a local reference, which stays the caller's).
void retransformOnceLinked(JNIEnv* env, jclass klass);

// The work of "BZPAgent-LinkWatch" until the JVM dies.
void watchForLinkedClasses(JNIEnv* env);
