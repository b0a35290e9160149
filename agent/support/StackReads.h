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
// Only a thread with a replaced method on its stack can grow a table, as long as no replacement adds a
// method. A thread started after the last replacement of the agent's own had ended, while no other agent has
// replaced a class, has none: such a thread reads its own stack beside the others of its kind, and every
// other read still takes its turn, alone.
jvmtiError readStackTrace(jvmtiEnv* jvmti, jthread thread, jint maxFrames, jvmtiFrameInfo* frames, jint* count);
jvmtiError readAllStackTraces(jvmtiEnv* jvmti, jint maxFrames, jvmtiStackInfo** stacks, jint* count);

// The calling thread starts, before it runs any Java code. Called from the ThreadStart event.
void noteThreadStart();
// The class-file hook sees a class replaced: one the agent did not replace itself makes every later read
// take its turn. Called first thing in the hook; a class loaded for the first time (null) changes nothing.
void noteClassReplaced(jclass classBeingRedefined);
// Every later read takes its turn, for good: before the hook goes, and with it the sight of other agents'
// replacements, and where the JVM lets a replacement add methods, whose ids any thread that calls them makes.
void keepReadsInTurn();

// Whether the calling thread is inside the agent's own RetransformClasses or RedefineClasses call, whose
// class hooks then run on it.
bool isOwnReplacementHere();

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
