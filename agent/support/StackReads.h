#pragma once

#include <jni.h>
#include <jvmti.h>

#include "agent/support/NamedLocks.h"

// The agent's reads of Java stacks, one at a time in the whole process wherever a read could meet an
// old version of a method.
//
// A read hands out a jmethodID for every frame, and HotSpot makes one on the spot for a frame that still
// runs a version of a method that a redefinition or retransformation replaced: such a version gets an id
// of its own, which can outgrow the class's table of ids. Up to Java 17 the thread that grows the table
// frees the old one while another thread making an id of the same class may still read it; that thread
// then answers whatever the freed memory holds (texts of class files were seen) as the frame's id, and
// the first JVMTI call given it crashes the JVM. The agent's reads never meet in that table when they
// take turns; they hold the lock across the JVMTI call alone, which waits for nothing the program holds.
//
// Only a read that makes the first id of an old version, which a thread that ran it during the replacement
// may still have on its stack, can grow a table, as long as no replacement adds a method. A thread started
// after the last replacement of the agent's own had ended, while no other agent has replaced a class, has
// none. Once the agent's own replacements have ended, the first read of a thread's own stack that must
// take its turn reads every thread's whole stack first, alone: the old versions on the stacks then all
// have their ids, and every read goes alongside the others again until the next replacement. Another
// agent's replacement, whose end the agent does not see, keeps every read in its turn until the JVM counts
// a new version of the replaced class in force (ReplacementMark.h), whatever its shape; a JVM that keeps no
// such count keeps them in turn for good. What is kept of such replacements is one entry per class.
jvmtiError readStackTrace(jvmtiEnv* jvmti, jthread thread, jint maxFrames, jvmtiFrameInfo* frames, jint* count);
jvmtiError readAllStackTraces(jvmtiEnv* jvmti, jint maxFrames, jvmtiStackInfo** stacks, jint* count);

// The calling thread starts, before it runs any Java code. Called from the ThreadStart event.
void noteThreadStart();
// The class-file hook sees a class replaced: one the agent did not replace itself makes every later read
// take its turn until the new version is seen in force. Called first thing in the hook, with the class's
// name; a class loaded for the first time (null) changes nothing.
void noteClassReplaced(JNIEnv* env, jclass classBeingRedefined, const char* name);
// Every later read takes its turn, for good: before the hook goes, and with it the sight of other agents'
// replacements, and where the JVM lets a replacement add methods, whose ids any thread that calls them makes.
void keepReadsInTurn();

// Whether the calling thread is inside the agent's own RetransformClasses or RedefineClasses call, whose
// class hooks then run on it.
bool isOwnReplacementHere();
// Whether the class hook on the calling thread was last given a class being replaced (by anyone) rather
// than one being defined.
bool isClassReplacedHere();

// Held across the agent's own RetransformClasses or RedefineClasses call: the threads already running
// may keep old versions on their stacks, so their reads take turns from here on.
class ClassReplacement {
 public:
  ClassReplacement();
  ~ClassReplacement();
  ClassReplacement(const ClassReplacement&) = delete;
  ClassReplacement& operator=(const ClassReplacement&) = delete;
};

// Holds every stack read off for its life: no read is inside the JVM meanwhile.
class StackReadsHeld {
 public:
  StackReadsHeld();
  ~StackReadsHeld();
  StackReadsHeld(const StackReadsHeld&) = delete;
  StackReadsHeld& operator=(const StackReadsHeld&) = delete;

 private:
  YCriticalSectionLock turn;
};
