#pragma once

#include <jni.h>

#include <cstdint>

#include "agent/support/YVector.h"

// The retransformation of classes that the class-file hook left as they came and that the
// loader-question thread later finds instrumentable: those of a loader found to see the agent's
// classes, and those that waited until the program linked them. Each RetransformClasses call stops the
// program and walks every loaded class, so a program that makes a loader per script would stop once per
// script. While no CPU or allocation recording runs, nothing these classes' dormant calls do is
// recorded, so their classes wait and go in batches, the pause after a batch growing with the time it
// took (from a tenth of a second to a second). Classes that a probe may weave, and every class while a
// recording runs, go at once. Whatever starts recording or reads the records first retransforms the
// classes still waiting (retransformLateClassesNow), so every start and every snapshot finds them as the
// hook would have made them.

// On the loader-question thread: the classes (local references, which stay the caller's) retransformed
// now or set to wait, and the waiting ones retransformed once their batch is due. The JVM refusing a
// call has each class tried on its own.
void retransformLateClasses(JNIEnv* env, YVector<jclass>& classes);

// Milliseconds until the waiting classes are due, or `idle` when none wait.
int64_t lateClassesDueInMs(int64_t idle);

// Retransforms the classes that wait, and waits for a batch the loader-question thread has begun; on
// any thread that holds neither "ourLock" nor the loaders' monitor.
void retransformLateClassesNow(JNIEnv* env);
