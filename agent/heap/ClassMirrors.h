#pragma once

#include <jni.h>

#include <string>
#include <vector>

// Tells, of the instances of java/lang/Class that GetLoadedClasses does not list, those that stand for a
// class: a primitive type's, or one the JVM defined without listing it (anonymous classes of older JVMs),
// linked as it was defined; GetLoadedClasses lists every array class.
//
// The class-data sharing archive maps a mirror of every class it holds into the heap, also of those that
// the JVM never loads from it or loads from changed bytes under a new mirror (and so of their array
// classes), and of the primitive types when the JVM makes its own. Such a class is left as the archive
// stored it, not linked, and JVMTI calls that reach its loader crash the JVM; an unused primitive type's
// mirror reads as "void". The JVM's own primitive mirrors are those that the wrapper classes' TYPE fields
// hold, read only from wrappers already initialized so that no Java code runs; of a type whose wrapper is
// not, the first mirror met counts.
class ClassMirrors {
 public:
  explicit ClassMirrors(JNIEnv* env);
  ~ClassMirrors();
  ClassMirrors(const ClassMirrors&) = delete;
  ClassMirrors& operator=(const ClassMirrors&) = delete;

  bool standsForClass(jclass klass);

 private:
  bool isPrimitiveTypesMirror(jclass klass);

  JNIEnv* const env;
  std::vector<jobject> typeFields;        // global references, by the order of `primitiveWrappers`
  std::vector<std::string> countedTypes;  // signatures of types whose first mirror was taken
};
