#pragma once

#include <jni.h>
#include <jvmti.h>

#include "agent/support/YString.h"

// Whether the agent may still begin to redefine or retransform classes: not once the JVM's exit has
// begun, from when the class hook leaves the classes of every other change as they come. A change of the
// agent's own that began before still gets what the agent adds (isOwnReplacementHere). A refusal is logged
// as "<what> skipped: the JVM is exiting".
bool classesMayChange(const char* what);
// Retransforms the classes unless classesMayChange refuses (false, `error` untouched). Those that the JVM
// would first have to link go to the link watch instead (LinkWatch.h). No agent lock is held across the
// JVM's call: it waits for a class that another thread links, and for another change of the same class,
// whose class hooks may need "ourLock" meanwhile.
bool retransformWhileClassesMayChange(JNIEnv* env, jint count, jclass* classes, const char* what, jvmtiError& error);

// The classes of a refused RetransformClasses call, each on its own: the JVM changes none of a call's
// classes when it refuses one of them, so the one it refuses is named ("error: class retransform failed:
// <class>: <error>") and left out, and the others still change. False when the JVM began to exit meanwhile.
bool retransformOneByOne(JNIEnv* env, jclass* classes, int32_t count);

// Classes that the JVM cannot retransform once loaded (lambda forms and the classes of lambdas): nothing
// may rely on instrumenting them again. Logs "warning: special class will not be retransformed: <name>"
// when the Java name is one.
bool isSpecialClassNotToRetransform(const YString& javaName);
// The same test, silent.
bool isSpecialClassName(const YString& javaName);
// Whether RetransformClasses would first have the JVM link the class: a class not linked yet, not of the
// boot loader. Linking resolves what the class names through its loader, which runs the loader's code
// and takes the locks it takes, on the retransforming thread and under "ourLock".
bool retransformWouldLink(JNIEnv* env, jclass klass);
// Whether the class's initialization failed: the JVM refuses to retransform such a class, which never runs
// again, and with it the rest of its RetransformClasses call.
bool hasFailedInitialization(jclass klass);

// Retransforms the loaded classes whose instrumentation depends on whether CPU tracing runs
// (patchedClassNames), all in one call, so that they are instrumented again for the current mode; those not
// linked yet go to the link watch, and the log counts them. A refusal is logged and the classes keep their
// instrumentation. Takes "ourLock" only to copy their names, not to walk the loaded classes or retransform
// them; nothing once the JVM's exit has begun.
void retransformInstrumentedClasses(JNIEnv* env);
