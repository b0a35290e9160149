#pragma once

#include <jni.h>

// The JVM's exit must not meet an ObjectFree event on its way. At VM death the JVM (17) flushes the
// ObjectFree events of every environment that wants them, and waits, without letting a safepoint start,
// for whichever thread is posting them already; that thread, back from the callbacks, waits for the
// safepoint: the JVM never ends. So, while Java code still runs at the exit (the last of the JDK's own
// shutdown hooks), the agent switches ObjectFree off in its environments. Switching it off also flushes
// and can meet the same wait, so it is done while the only other poster, the JVM's service thread, is
// held in the callback of an environment made for this: nobody is posting the agent's events then. The
// flush delivers every free the JVM has found so far, so no age or count is lost.

// Registers Core.prepareForExit and installs Core's exit preparation as the last of the JDK's own shutdown
// hooks, which runs the drain once on the exiting thread (bounded waits; when the service thread does
// not come, ObjectFree stays on and the log says why). Once Core.init accepted.
void installExitPreparation(JNIEnv* env);

// An ObjectFree callback of the agent's environments ran; the drain waits for the service thread only
// while such events keep arriving.
void noteObjectFreeEvent();
