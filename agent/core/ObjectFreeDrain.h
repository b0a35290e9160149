#pragma once

#include <jni.h>

// The JVM's exit must not meet an ObjectFree event on its way. At VM death the JVM (17) flushes the
// ObjectFree events of every environment that wants them, and waits, without letting a safepoint start,
// for whichever thread is posting them already; that thread, back from the callbacks, waits for the
// safepoint: the JVM never ends. So, while Java code still runs at the exit (the Java side's shutdown
// hook), the agent switches ObjectFree off in its environments. Switching it off also flushes and can
// meet the same wait, so it is done while the only other poster, the JVM's service thread, is held in
// the callback of an environment made for this: nobody is posting the agent's events then. The flush
// delivers every free the JVM has found so far, so no age or count is lost.

// Registers Core.prepareForExit and installs Core's exit preparation as a shutdown hook: the last of the
// JDK's own where the JDK lets the agent reach them, else an application hook. Once Core.init accepted.
void installExitPreparation(JNIEnv* env);

// An ObjectFree callback of the agent's environments ran; the drain waits for the service thread only
// while such events keep arriving.
void noteObjectFreeEvent();

// Runs the drain once, on a Java thread that holds none of the agent's locks, when some environment that
// reports frees has tagged an object; later calls do nothing. It never waits without bound: when the
// service thread does not come, ObjectFree stays on and the log says why.
void drainObjectFreeEvents(JNIEnv* env);

// com.brantel.runtime.Core.prepareForExit, the native of the Java side's shutdown hook.
extern "C" JNIEXPORT void JNICALL Java_com_brantel_runtime_Core_prepareForExit(JNIEnv* env, jclass);
