#pragma once

#include <jni.h>

#include <cstdint>

// A thread's last few allocated classes with their class identifiers, so that recording an object of one of
// them asks no JVMTI tag map: the class tags live in one environment, whose lock every allocating thread
// would share. The classes are held by weak references; an unloaded class no longer matches and is asked
// of its tag again. Owned by one thread's record and used by that thread alone.
class ClassIdCache {
 public:
  static constexpr int32_t entries = 4;

  ClassIdCache() = default;
  ClassIdCache(const ClassIdCache&) = delete;
  ClassIdCache& operator=(const ClassIdCache&) = delete;

  // The identifier remembered for the class, 0 when it is not among the entries.
  int32_t find(JNIEnv* env, jclass klass);
  // Remembers the class in the entry after the most recent one, so that entries are replaced in turn; a
  // class the JVM gives no weak reference for is not remembered.
  void remember(JNIEnv* env, jclass klass, int32_t classId);
  // Lets every weak reference go.
  void release(JNIEnv* env);
  // Whether it holds any weak reference.
  bool holdsClasses() const;

 private:
  jweak classes[entries] = {};
  int32_t classIds[entries] = {};
  // The entry the last find hit or remember filled, tried first.
  int32_t recent = 0;
};
