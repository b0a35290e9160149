#pragma once

#include <jni.h>

// Hidden classes (Lookup.defineHiddenClass) reach no class-file hook and the JVM refuses to retransform
// them, so they run uninstrumented. The log says so once, at the first hidden class that is neither a
// lambda's class nor one of the JDK's method-handle forms: a lambda's body is a traced method of its own
// class, and the forms are the JDK's plumbing, so only a program's own hidden classes lose calls.

// Whether the class of this JVMTI signature is a hidden class of the program's own: a hidden class's
// signature, and no other, holds a '.' (before the address the JVM gave its name).
bool isProgramsHiddenClass(const char* signature);

// The ClassLoad event's class: logs the notice at the first such class, and asks nothing after it.
void noteLoadedClass(jclass klass);
