#pragma once

#include <jni.h>
#include <jvmti.h>

// The JVM's death must not meet a batch of ObjectFree events on its way. At its death the JVM (17) flushes
// the ObjectFree events of every environment that wants them and waits, without letting a safepoint start,
// for whichever thread is posting a batch of them already: its service thread, which posts every
// environment's frees in turn after a collection. That thread, back from the callbacks, stops for a
// safepoint that a collection asked for meanwhile, and the JVM never ends. Switching ObjectFree off
// flushes the same way and can meet the same wait, and no such switch is made at the exit.
//
// So the end of the thread that ends the JVM (JvmEnd.h), which the JVM posts just before its flush, makes sure that
// no batch can be in flight then, or begin, once the program has ended and without forcing a collection:
// 1. it holds off collections (CollectionHold.h) until the JVM's death: no collection finds dead tags any
//    more, and with none the service thread starts no batch of its own accord;
// 2. it lets the batch of the collections before then end (a lull of the callbacks, bounded), so that
//    their frees count as the JVM's flush would have reported them, and closes the callbacks: a free
//    reported later counts no more, and a callback returns at once;
// 3. a heap walk that stops at the exit environment's tagged root has the JVM drop, unreported, the dead
//    tags left in every environment: no batch can start from a collection that came before;
// 4. once the service thread is out of native code, a batch it was posting has run its last callback; a
//    second such walk, a safepoint, then sees it past the one point where it could still stop for one.
// The JVM's flush then waits for nothing that can stop, and its VMDeath callback lets collections go.

// Starts looking for the JVM's service thread, which posts the JVM's compile events: the first one it
// posts names it. Called once the agent is initialised; a failure is logged.
void watchForServiceThread(JNIEnv* env);

// The steps above, on the end of `ending`, the thread that ends the JVM; once, unless the hold finds that
// thread living on (CollectionHold.h): frees are then heard again and the steps wait for the JVM's end.
// Nothing when no environment that hears of frees has tagged an object (no more can be tagged then).
// Failures are logged; nothing reaches the caller.
void keepFreesOutOfTheExit(JNIEnv* env, jthread ending);

// At the JVM's death, once the snapshot on exit is written or has failed: the callbacks are closed (if the
// exiting thread's end did not close them) and the log says so.
void drainObjectFreeEvents(JNIEnv* env);

// Called first by each ObjectFree callback of the agent's environments: whether the callback handles the
// free (false once closed). Uses only memory, as the JVM allows there.
bool objectFreeHeard();
