/*
 * Adds each live, recorded thread of a stack snapshot to a telemetry record and moves its stack
 * checkpoint to the current top frame; service threads get no entry and their checkpoint is
 * cleared.
 */
#include "agent/recording/TelemetryStacks.h"

#include "agent/db/Records.h"
#include "agent/recording/AllStackTraces.h"
#include "agent/recording/JavaStacks.h"
#include "agent/recording/SampleCharging.h"
#include "agent/recording/ThreadInfo.h"
#include "agent/recording/ThreadRegistry.h"
#include "agent/support/FatalError.h"

void collectThreadStacks(JNIEnv* env, const AllStackTraces& all, TelemetryRecord* record) {
  if (mainJvmti == nullptr) assertionFailed("assertion failed: value is NULL", "JavaSampling", 207);
  if (record == nullptr) assertionFailed("assertion failed: value is NULL", "JavaSampling", 208);
  // The wrong-phase error means the JVM is not live and there are no stacks to record; any other
  // error goes to checkJvmtiError.
  if (all.error == JVMTI_ERROR_WRONG_PHASE) return;
  checkJvmtiError(all.error, "JavaSampling", 218);
  for (jint i = 0; i < all.stacks.count(); i++) {
    const jvmtiStackInfo& stack = all.stacks[i];
    if ((stack.state & JVMTI_THREAD_STATE_ALIVE) == 0) continue;
    ThreadInfo* thread = getThreadRecord(env, stack.thread);
    if (thread == nullptr) continue;
    if (thread->serviceThread) {
      // All three checkpoint values are set to -1 so that none of them keeps a stale frame or
      // time.
      thread->checkpointFrame = -1;
      thread->checkpointCpuTimeNs = -1;
      thread->checkpointUptimeNs = -1;
      continue;
    }
    // The entry starts zeroed; the checkpoint call fills in the thread's other values.
    ThreadState entry{};
    entry.jvmtiState = stack.state;
    recordThreadStackCheckpoint(thread, getFrameOfStackInfo(env, stack), entry);
    record->items.add(entry);
  }
}
