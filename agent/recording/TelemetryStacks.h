#pragma once

#include <jni.h>

class AllStackTraces;
struct TelemetryRecord;

// Adds an entry {sequence number, frame, JVMTI thread state, CPU time} to the telemetry point for every
// live thread of `all` that has a record, keeping each thread's stack checkpoint. The sampler and detector
// threads make no entry and lose their checkpoint. Nothing is added while the JVM is going. Runs under
// "ourLock"; the stacks are read before it is taken, since the read waits for every thread to stop.
void collectThreadStacks(JNIEnv* env, const AllStackTraces& all, TelemetryRecord* record);
