/*
 * Hands out the process-wide locks, each built by a function-local static on its first call and
 * never deleted, so a caller reaches a live lock whatever the order of static construction or
 * destruction.
 */
#include "agent/support/NamedLocks.h"

YCriticalSection& ourLock() {
  // The pointer is never freed, so a lock taken while statics are being destroyed still exists.
  static YCriticalSection* const lock = new YCriticalSection("ourLock");
  return *lock;
}

YCriticalSection& stackReadLock() {
  static YCriticalSection* const lock = new YCriticalSection("stackReadLock");
  return *lock;
}

YCriticalSection& callbackBodiesLock() {
  static YCriticalSection* const lock = new YCriticalSection("callbackBodiesLock");
  return *lock;
}

YCriticalSection& processListenerLock() {
  static YCriticalSection* const lock = new YCriticalSection("ProcessListenerLock");
  return *lock;
}

YCriticalSection& javaObjectMapLock() {
  static YCriticalSection* const lock = new YCriticalSection("JavaObjectMapLock");
  return *lock;
}

YCriticalSection& javaObjectMapLock2() {
  static YCriticalSection* const lock = new YCriticalSection("JavaObjectMapLock2");
  return *lock;
}
