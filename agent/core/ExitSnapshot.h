#pragma once

#include <jni.h>

#include "agent/platform/LocalTime.h"
#include "agent/support/YString.h"

// The snapshot on exit, named, written and logged without a Java object: at the JVM's death its collector
// may no longer run (ZGC stops its threads before VM death), and the exit's hold on collections lasts until
// the heap is captured, so an allocation there could wait for good.

// Where the snapshot on exit goes: in `directory` (made when missing; `workingDirectory` when empty) under
// the name format with "{sessionname}" and then "{date}" (yyyy-MM-dd-HH-mm-ss of `time`) replaced, each
// character below ' ' or among \/<>|":?* made '-', and ".snapshot" added; "-2", "-3"... before the
// extension while the name is taken.
YString snapshotOnExitPath(const YString& nameFormat, const YString& sessionName, const YString& directory,
                           const YString& workingDirectory, const LocalDateTime& time);

// Registers Core's native that writes the snapshot on exit; a failure is logged, and the snapshot on exit
// is then not written.
void registerExitSnapshotNative(JNIEnv* env, jclass core);
