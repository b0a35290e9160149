#pragma once

#include <jni.h>
#include <jvmti.h>

// The agent's reads of Java stacks, one at a time in the whole process.
//
// A read hands out a jmethodID for every frame, and HotSpot makes one on the spot for a frame that still
// runs a version of a method that a redefinition or retransformation replaced: such a version gets an id
// of its own, which can outgrow the class's table of ids. Up to Java 17 the thread that grows the table
// frees the old one while another thread making an id of the same class may still read it; that thread
// then answers whatever the freed memory holds (texts of class files were seen) as the frame's id, and
// the first JVMTI call given it crashes the JVM. The agent's reads never meet in that table when they
// take turns; they hold the lock across the JVMTI call alone, which waits for nothing the program holds.
jvmtiError readStackTrace(jvmtiEnv* jvmti, jthread thread, jint maxFrames, jvmtiFrameInfo* frames, jint* count);
jvmtiError readAllStackTraces(jvmtiEnv* jvmti, jint maxFrames, jvmtiStackInfo** stacks, jint* count);
