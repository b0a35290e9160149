#pragma once

#include <jni.h>

// Holds off the JVM's garbage collections for the last moments of its exit. The JVM runs no collection
// while a thread is inside a JNI critical region: a thread that needs one waits, blocked as the JVM sees
// it, until the region is left, and the collection then runs. The agent's thread "BZPAgent-CollectionHold"
// enters such a region (on the bytes of its own name, so that nothing is allocated) when the exit asks,
// and leaves it when the exit lets go, or after a limit: a thread that the exit waits for and that needs
// a collection meanwhile waits for the hold's thread, never the other way round.

// Starts the thread; a failure is logged, and the exit then goes without the hold.
void startCollectionHold(JNIEnv* env);
// Asks the thread to enter its critical region and waits (bounded) until it has: whether collections
// are held off. Asked once; later calls answer false.
bool holdCollections();
// Lets the thread leave its critical region and end; a hold that the thread has not taken yet is left
// at once. Nothing more on later calls.
void releaseCollections();
