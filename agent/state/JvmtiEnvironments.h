#pragma once

#include <jvmti.h>

#include "agent/support/JvmtiUtils.h"

// The agent's JVMTI environments. Object tags belong to an environment, so each concern that tags objects
// has an environment of its own holding only the tagging capability; the main one holds everything else.
// All are made once at start-up and live until the process ends, unless an attach fails.

// The main environment is mainJvmti of the support layer.
extern jvmtiEnv* heapSnapshotJvmti;   // the heap snapshot writer
extern jvmtiEnv* instanceCountJvmti;  // per-class instance counting
extern jvmtiEnv* monitorJvmti;        // monitor class ids
extern jvmtiEnv* exceptionJvmti;      // exception recording
extern jvmtiEnv* classLoadingJvmti;   // the Class Loading probe: each tag points to a heap-held class name
extern jvmtiEnv* objectMapJvmti;      // object identifiers of the object maps
extern jvmtiEnv* allocationJvmti;     // allocation recording
extern jvmtiEnv* loaderJvmti;         // whether a class loader sees the agent's Java side (LoaderVerdicts.h)
extern jvmtiEnv* linkWatchJvmti;      // the classes that wait to be linked (LinkWatch.h)
// The objects the object enumerator numbered, each tagged with its number, whose frees it hears of. Not
// the main environment: every object there carries a generation tag once a generation began, and the
// JVM would report every such object that dies (and, in JDK 17, can stop its own exit for good while it
// reports them).
extern jvmtiEnv* numberedObjectJvmti;
// SetTag in one of the three environments above that hear of their objects' frees, noting that such
// tags exist: the JVM then posts frees, which its exit must not meet (ObjectFreeDrain.h). Once the exit
// has closed them (closeFreeWatchedTags), no tag is set: the answer is then JVMTI_ERROR_WRONG_PHASE.
jvmtiError setFreeWatchedTag(jvmtiEnv* jvmti, jobject object, jlong tag);
// Refuses every later setFreeWatchedTag; whether such tags were set before, or by a call under way.
bool closeFreeWatchedTags();
// Takes the close back, for an exit that was not the JVM's.
void reopenFreeWatchedTags();
// The exit's own: it finds the JVM's service thread by its compile events and walks the heap's roots
// (ObjectFreeDrain.h).
extern jvmtiEnv* exitJvmti;
// Sees the redefinitions of classes apart from their retransformations: it holds no capability, so the JVM
// calls its class hook for loads and redefinitions only, ahead of every environment that can retransform
// (RedefinedClasses.h).
extern jvmtiEnv* redefinitionJvmti;
// Filled only by the attach-time retransformation, and disposed of by it.
extern jvmtiEnv* retransformJvmti;

// A further environment (version 1.0) with can_tag_objects and, with `objectFree`, ObjectFree events.
// Ends the process with exit code 21 when the JVM gives no environment, 22 when it refuses the
// capabilities; during an attach it throws AttachRefused with that code instead.
jvmtiEnv* createJvmtiEnvironment(bool objectFree);
// A further environment with no capabilities; the same refusal when the JVM gives none.
jvmtiEnv* createPlainJvmtiEnvironment();

// Installs a callback table of the full 37-slot layout; a JVM that refuses that size gets the 35 slots it
// knows unless heap sampling is available. A refusal of the size it knows is fatal.
void setEventCallbacks(jvmtiEnv* jvmti, const jvmtiEventCallbacks& callbacks);

// Disposes of every environment that exists and empties its slot: the main one, the retransformation
// slot, the redefinitions' one, then the further ones in the order above.
void disposeJvmtiEnvironments();
