#pragma once

#include <jni.h>

// The JVM's death must not meet an ObjectFree event on its way. At VM death the JVM (17) flushes the
// ObjectFree events of every environment that wants them, and waits, without letting a safepoint start,
// for whichever thread is posting them already (its service thread, after a collection); that thread,
// back from the callbacks, waits for the safepoint: the JVM never ends. Switching ObjectFree off flushes
// too and can meet the same wait.
//
// So, at the end of the agent's VMDeath callback, once the snapshot on exit holds what the heap held when
// the program ended, the agent's environments stop hearing of frees, without forcing a collection:
// 1. the ObjectFree callbacks return at once from then on (nothing after the snapshot on exit records a
//    free), so that a batch the service thread is posting ends within moments;
// 2. a heap walk that stops at its first root lets the JVM drop the dead tags of every environment, so
//    that no batch starts before the next collection;
// 3. once the callbacks have been quiet for a moment (bounded), each environment switches ObjectFree off.
// Only a collection between steps 2 and 3 could start a batch that a switch then waits for, and that
// batch's callbacks return at once. A collection forced to catch the service thread in a callback would
// close even that gap, but it would cost every exit a full collection.

// Runs the steps above once, when some environment that hears of frees has tagged an object. A failure is
// logged; nothing reaches the caller.
void drainObjectFreeEvents(JNIEnv* env);

// The exiting thread's end, which the JVM posts just before that flush: a flush that finds the service
// thread posting a batch waits for it in a state that holds off safepoints, and the service thread, back
// from a callback, waits for a collection's safepoint. So the exiting thread pauses here, blocked as the
// JVM sees it, until the agent's ObjectFree callbacks have been quiet for a moment (bounded): the flush
// then meets no batch, unless one starts in the moment between. Nothing when no such tag exists or the
// drain began. Called on no other thread's end: it costs that moment even when no batch runs. The pause's
// raw monitor may clear the thread's interrupt status, which no Java code reads after the exit's end.
void awaitObjectFreeLull();

// Called first by each ObjectFree callback of the agent's environments: whether the callback handles the
// free (false once the drain began). Uses only memory, as the JVM allows there.
bool objectFreeHeard();
