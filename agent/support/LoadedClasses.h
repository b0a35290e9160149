#pragma once

#include <jni.h>
#include <jvmti.h>

#include "agent/support/JvmtiMemory.h"

// The classes of one JVMTI listing, as the local references the JVM made for them: every loaded class
// (GetLoadedClasses), or the classes one loader defined or initiated (GetClassLoaderClasses). The array
// and each reference still held go with the object, also when a fatal error unwinds through the walk.
class LoadedClasses {
 public:
  LoadedClasses(JNIEnv* env, jvmtiEnv* jvmti);
  LoadedClasses(JNIEnv* env, jvmtiEnv* jvmti, jobject loader);

  // The listing's error; no classes then.
  jvmtiError error() const { return listingError; }
  jint count() const { return classes.count(); }
  // Null once released or taken.
  jclass operator[](jint i) const { return classes[i]; }
  // The array itself, for calls that take a class array.
  jclass* data() { return classes.get(); }
  // Lets go of reference `i` now.
  void release(jint i);
  // Reference `i` is the caller's from now on.
  jclass take(jint i);

 private:
  // Room for the JVM's references keeps checked JNI content.
  void ensureRoom();

  JNIEnv* const env;
  jvmtiError listingError = JVMTI_ERROR_NONE;
  JvmtiMemory<jclass, DeleteLocalRefs> classes;
};
