#pragma once

#include <jni.h>
#include <jvmti.h>

// Holds off the JVM's garbage collections for the last moments of its exit. The JVM runs no collection
// while a thread is inside a JNI critical region: a thread that needs one waits, blocked as the JVM sees
// it, until the region is left, and the collection then runs. The agent's thread "BZPAgent-CollectionHold"
// enters such a region (on the bytes of its own name, so that nothing is allocated) when the exit asks,
// and leaves it when the exit lets go, or after a limit: a thread that the exit waits for and that needs
// a collection meanwhile waits for the hold's thread, never the other way round. A collector that pins
// the objects of critical regions instead collects all the same: the JVM's collection events, heard while
// the hold is in place, tell the log which it was.

// Starts the thread; a failure is logged, and the exit then goes without the hold.
void startCollectionHold(JNIEnv* env);
// Asks the thread to enter its critical region for the end of `ending`, the thread that ends the JVM, and
// waits (bounded) until it has: whether collections are held off. Later calls answer false, unless the
// hold was taken in error: should the JVM tell `ending` as ended while the hold lasts, its end was its own,
// and the hold is let go at once, `mistaken` runs on the hold's thread, and the hold waits to be asked again.
bool holdCollections(JNIEnv* env, jthread ending, void (*mistaken)());
// The JVM has died: the hold lasts on through the agent's exit work until releaseCollections, once the
// heap is captured (that work allocates nothing from the heap, so it waits for no collection), and for a
// limit at most, the last resort should something else wait for a collection meanwhile.
void holdThroughExitWork();
// Lets the thread leave its critical region and end; a hold that the thread has not taken yet is left
// at once. A hold in place is logged with what the JVM told of collections meanwhile. Nothing more on
// later calls.
void releaseCollections();
