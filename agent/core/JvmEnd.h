#pragma once

#include <jni.h>

// The thread that ends the JVM, known from the call it made to end it rather than from any state of the
// thread: DestroyJavaVM (the launcher's or an embedder's, which waits for the last non-daemon thread,
// runs the shutdown hooks and ends the JVM on the calling thread) and java.lang.Shutdown.halt0 (under
// System.exit and Runtime.halt), which never returns. The agent puts a wrapper of its own before each:
// DestroyJavaVM's in the JVM's invocation table, halt0's when the JVM binds that native. A thread that
// ends only itself passes through neither, whatever its Thread.exit() did.

// Puts both wrappers in place; called once the agent is initialised. Failures are logged: the JVM's end
// is then not seen, and the exit goes without its protection. Each wrapper first calls `beforeEnd` on the
// calling thread while the JVM still collects: halt0's once the shutdown hooks have run, DestroyJavaVM's
// before it waits for the program's last thread (a thread not attached yet is attached first, as
// DestroyJavaVM attaches it). From the end on, the JVM may no longer collect (ZGC stops its threads).
void watchForTheJvmsEnd(JNIEnv* env, void (*beforeEnd)(JNIEnv*));

// Whether the calling thread has entered the JVM's end: the end that the JVM posts for it is the JVM's.
bool endsTheJvm();
