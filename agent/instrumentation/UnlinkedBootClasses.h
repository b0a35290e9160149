#pragma once

#include <jni.h>

// The class-data sharing archive maps into the heap objects of boot classes that no code may have linked
// yet, and JVMTI lists no fields of a class before it is linked, so a memory snapshot could not give those
// objects their field values. Retransforming a class links it without running its initializer or any other
// Java code of the program (the class hook is the agent's own); a boot class would be linked at its first
// use anyway. Retransforms the loaded boot classes that are not linked yet, all in one call, or one by one
// when the JVM refuses the batch; refusals are logged and the classes stay as they are. Called before a
// memory snapshot takes "ourLock", while the program still runs, and at the JVM's exit before classes stop
// changing when a memory snapshot may follow; nothing when the JVM shares no classes or once classes may no
// longer change. Classes of other loaders never have
// instances before their initialization, which links them.
void linkUnlinkedBootClasses(JNIEnv* env);
