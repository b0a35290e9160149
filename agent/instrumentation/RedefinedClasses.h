#pragma once

#include <jni.h>
#include <jvmti.h>

// The classes that the program, or another agent, redefined, each with the bytes it was last given.
//
// A retransformation hands the class hook the class file as it was before the class-file hooks of
// retransforming agents changed it. Up to Java 19 HotSpot keeps that file from the class's first change by
// such an agent and never replaces it when the class is redefined: the agent changes every class as it
// loads, so any later retransformation of a redefined class would start from the class's first version and
// put it back. The hook hands the redefinition's bytes instead, on every retransformation of the class,
// the agent's own and anyone else's.
//
// A redefinition is told from a retransformation by what the JVM says: it calls the class hooks of
// environments that cannot retransform for loads and redefinitions only, never for a retransformation,
// and before those of every environment that can. The environment of redefinitions (JvmtiEnvironments.h)
// is one that cannot: its hook records the bytes a redefinition gives, as they come to the retransforming
// agents (before any of them, the agent itself and those created before it, changed them), and marks the
// calling thread, whose main hook then comes next for the same class. Which thread or Java frame asked
// does not matter.

// The hook of the environment of redefinitions. Under "ourLock".
void JNICALL redefinitionHook(jvmtiEnv* jvmti, JNIEnv* env, jclass classBeingRedefined, jobject loader,
                              const char* name, jobject protectionDomain, jint classDataLength,
                              const unsigned char* classData, jint* newClassDataLength,
                              unsigned char** newClassData);

// What the main class hook is to transform for `classBeingRedefined` (null for a class loading for the
// first time): the given bytes, or, on a retransformation of a class that was redefined, those of its last
// redefinition that the JVM put in force. A redefinition the JVM refused leaves the bytes before it. Under
// "ourLock", in the hook.
struct ClassDefinition {
  jint length;
  const unsigned char* data;
  bool replaced;  // the bytes are a redefinition's, not the JVM's
  // The class is one the program or another agent redefined, and the bytes are a redefinition's: the one
  // under way or the last in force.
  bool redefined;
};
ClassDefinition definitionToTransform(JNIEnv* env, jclass classBeingRedefined, const char* name, jint length,
                                      const unsigned char* data);
