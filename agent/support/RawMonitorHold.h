#pragma once

#include <jvmti.h>

#include <cstdint>

// A JVMTI raw monitor, entered for the life of the object and left when it goes, also when a fatal error
// unwinds. An enter that fails (no environment or monitor, the wrong phase once the JVM is ending) holds
// nothing: held() says so, the holder runs on unguarded, and wait and notify do nothing.
class RawMonitorHold {
 public:
  RawMonitorHold(jvmtiEnv* jvmti, jrawMonitorID monitor);
  ~RawMonitorHold();
  RawMonitorHold(const RawMonitorHold&) = delete;
  RawMonitorHold& operator=(const RawMonitorHold&) = delete;

  bool held() const { return isHeld; }
  // Waits up to `milliseconds` (0: until notified) for a notification; JVMTI's answer, and
  // JVMTI_ERROR_NOT_MONITOR_OWNER without the monitor.
  jvmtiError wait(int64_t milliseconds) const;
  void notifyAll() const;

 private:
  jvmtiEnv* const jvmti;
  const jrawMonitorID monitor;
  const bool isHeld;
};
