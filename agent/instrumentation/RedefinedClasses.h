#pragma once

#include <jni.h>

// The classes that the program, or another agent, redefined, each with the bytes it was last given.
//
// A retransformation hands the class hook the class file as it was before the class-file hooks of
// retransforming agents changed it. Up to Java 19 HotSpot keeps that file from the class's first change by
// such an agent and never replaces it when the class is redefined: the agent changes every class as it
// loads, so any later retransformation of a redefined class would start from the class's first version and
// put it back. The hook hands the redefinition's bytes instead, on every retransformation of the class,
// the agent's own and the program's.

// What the class hook is to transform for `classBeingRedefined` (null for a class loading for the first
// time): the given bytes, or those of the class's last redefinition. A redefinition by anyone but the
// agent is recorded here; the program's retransformations through java.lang.instrument and the agent's
// own are told from it by the calling frame. Under "ourLock", in the hook.
struct ClassDefinition {
  jint length;
  const unsigned char* data;
  bool replaced;  // the bytes are a redefinition's, not the JVM's
};
ClassDefinition definitionToTransform(JNIEnv* env, jclass classBeingRedefined, jint length,
                                      const unsigned char* data);
