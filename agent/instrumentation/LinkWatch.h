#pragma once

#include <jni.h>

#include <cstdint>

// The classes that the agent's retransformations leave out because the JVM would link them first:
// linking resolves what a class names through its loader, which runs the loader's code, on the
// retransforming thread, at a moment of the agent's choosing. Nothing of such a class has run yet. Each is
// held once, as a tag of `linkWatchJvmti`, however often it is handed over. The JVM's ClassPrepare event
// tells when the program has linked one: the agent thread "BZPAgent-LinkWatch" then retransforms it while
// the linking thread waits, before any of its code runs, so that its first call gets what the class hook
// gives it now; the class is forgotten then. A class whose linking failed stays held, which costs nothing.

// Hands the class over (a local reference, which stays the caller's). False when the program linked it
// meanwhile: the caller retransforms it as it does a linked class.
bool retransformOnceLinked(jclass klass);
// Logs "Classes not linked yet, retransformed once linked: <count>" for the classes a caller handed over,
// when there are any: the log counts them rather than name them at every start.
void logHeldCount(int32_t count);

// The ClassPrepare event of a class, on the thread that linked it: a held class is retransformed now.
void onClassPrepared(JNIEnv* env, jclass klass);

// The class hook is given a class being replaced (by the agent, the program or another agent): a held
// class gets what the hook gives it from that replacement, so its linking waits for no retransformation
// of its own, which would wait for that replacement to end.
void noteHeldClassReplaced(jclass klass);

// The work of "BZPAgent-LinkWatch" until the JVM dies.
void watchForLinkedClasses(JNIEnv* env);
