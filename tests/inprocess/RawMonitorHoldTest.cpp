/*
 * Tests the scoped RawMonitorHold guard. Nested holds on a real monitor each give back their own
 * enter when they leave scope. A hold whose enter is refused, or that has no environment or no
 * monitor, reports not held and answers wait with JVMTI_ERROR_NOT_MONITOR_OWNER. A hand-built
 * function table counts every exit, notify and wait that still reaches the environment.
 */
#include <gtest/gtest.h>
#include <jvmti.h>

#include "agent/support/JvmtiUtils.h"
#include "agent/support/RawMonitorHold.h"
#include "tests/inprocess/InProcessJvm.h"

// The raw monitor guard on the JVM's own monitors, and on an environment that refuses the enter as the
// JVM does once it has ended.

namespace {

using RawMonitorGuard = JvmTest;

// Reset to zero before the loop, so that only calls made through the refusing table during this
// test are counted.
int monitorCalls = 0;
jvmtiError JNICALL refusedEnter(jvmtiEnv*, jrawMonitorID) { return JVMTI_ERROR_WRONG_PHASE; }
jvmtiError JNICALL countedCall(jvmtiEnv*, jrawMonitorID) {
  monitorCalls++;
  return JVMTI_ERROR_NONE;
}
jvmtiError JNICALL countedWait(jvmtiEnv*, jrawMonitorID, jlong) {
  monitorCalls++;
  return JVMTI_ERROR_NONE;
}

TEST_F(RawMonitorGuard, EachHoldIsLeftWhenItGoesAlsoWhenNested) {
  jrawMonitorID monitor = nullptr;
  ASSERT_EQ(JVMTI_ERROR_NONE, mainJvmti->CreateRawMonitor("test guard", &monitor));
  {
    const RawMonitorHold outer(mainJvmti, monitor);
    ASSERT_TRUE(outer.held());
    {
      const RawMonitorHold inner(mainJvmti, monitor);
      EXPECT_TRUE(inner.held());
      EXPECT_EQ(JVMTI_ERROR_NONE, inner.wait(1));
    }
    outer.notifyAll();
    EXPECT_EQ(JVMTI_ERROR_NONE, outer.wait(1));
  }
  // Left as often as entered: one exit more is refused.
  EXPECT_EQ(JVMTI_ERROR_NOT_MONITOR_OWNER, mainJvmti->RawMonitorExit(monitor));
  EXPECT_EQ(JVMTI_ERROR_NONE, mainJvmti->DestroyRawMonitor(monitor));
}

TEST_F(RawMonitorGuard, AnEnterThatFailsHoldsNothingAndLeavesNothing) {
  // Value-initialised, so every entry but the four set below stays null.
  jvmtiInterface_1_ functions{};
  functions.RawMonitorEnter = refusedEnter;
  functions.RawMonitorExit = countedCall;
  functions.RawMonitorNotifyAll = countedCall;
  functions.RawMonitorWait = countedWait;
  jvmtiEnv refusing{};
  refusing.functions = &functions;
  jrawMonitorID monitor = nullptr;
  ASSERT_EQ(JVMTI_ERROR_NONE, mainJvmti->CreateRawMonitor("test refused", &monitor));

  struct Case {
    jvmtiEnv* jvmti;
    jrawMonitorID monitor;
  };
  monitorCalls = 0;
  // Three ways to get no hold: the enter is refused, there is no environment, or there is no
  // monitor. The refusing environment gets a real monitor, but its enter never reaches it.
  for (const Case& c : {Case{&refusing, monitor}, Case{nullptr, monitor}, Case{mainJvmti, nullptr}}) {
    const RawMonitorHold hold(c.jvmti, c.monitor);
    EXPECT_FALSE(hold.held());
    EXPECT_EQ(JVMTI_ERROR_NOT_MONITOR_OWNER, hold.wait(1));
    hold.notifyAll();
  }
  // Zero shows that a hold that never entered neither exits, notifies nor waits through the
  // refusing table.
  EXPECT_EQ(0, monitorCalls);
  EXPECT_EQ(JVMTI_ERROR_NONE, mainJvmti->DestroyRawMonitor(monitor));
}

}  // namespace
