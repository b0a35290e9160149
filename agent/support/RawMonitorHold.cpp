/*
 * Scope guard over a JVMTI raw monitor: the constructor enters it and records whether that worked,
 * and the destructor, wait and notifyAll call JVMTI only when it did.
 */
#include "agent/support/RawMonitorHold.h"

RawMonitorHold::RawMonitorHold(jvmtiEnv* jvmti, jrawMonitorID monitor)
    : jvmti(jvmti),
      monitor(monitor),
      isHeld(jvmti != nullptr && monitor != nullptr && jvmti->RawMonitorEnter(monitor) == JVMTI_ERROR_NONE) {}

RawMonitorHold::~RawMonitorHold() {
  if (isHeld) jvmti->RawMonitorExit(monitor);
}

jvmtiError RawMonitorHold::wait(int64_t milliseconds) const {
  return isHeld ? jvmti->RawMonitorWait(monitor, milliseconds) : JVMTI_ERROR_NOT_MONITOR_OWNER;
}

void RawMonitorHold::notifyAll() const {
  if (isHeld) jvmti->RawMonitorNotifyAll(monitor);
}
