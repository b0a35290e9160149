#pragma once

#include <jni.h>

#include <cstdint>

// Whether the JVM put a new version of a class in force since a moment, from its own count: HotSpot counts
// in each class (java.lang.Class's classRedefinedCount) every new version it puts in force, a redefinition's
// or a retransformation's, and counts it in every subclass loaded then too, all within the operation that
// puts the version in force. A class's own replacements since the mark are its count's growth less its
// superclass's (an interface's is java.lang.Object's, as the JVM links it).

struct ReplacementMark {
  int32_t own = -1;     // the class's count; -1 where the JVM keeps none that JNI reads
  int32_t parent = 0;   // its superclass's count
  bool known() const { return own >= 0; }
};

// The class's counts now; unknown where the JVM keeps no such count.
ReplacementMark markReplacements(JNIEnv* env, jclass klass);
// Whether a version of the class's own came in force since the mark, which must be known.
bool replacedSince(JNIEnv* env, jclass klass, const ReplacementMark& mark);
