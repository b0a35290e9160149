#pragma once

#include <cstdint>

#include "agent/platform/YCriticalSection.h"

// What the database needs of the recorders above it, handed down as hooks: the recorders install them
// when they create the database (createDatabase). Until then, and after a null hook is installed, each
// does nothing (the frame choice keeps the frame).

// Replays the rows that the threads' buffers still hold, so that a clear of event tables takes them with
// the rest. Runs under "ourLock" (`held`).
using BufferedRowsReplay = void (*)(const YCriticalSectionLock& held);
void installBufferedRowsReplay(BufferedRowsReplay replay);
void replayBufferedRows(const YCriticalSectionLock& held);

// A deleted event row's key stops being a live value of the Java side's object maps.
using RowKeyRelease = void (*)(int32_t rowKey);
void installRowKeyRelease(RowKeyRelease release);
void releaseRowKey(int32_t rowKey);

// The frame an event row reports for the frame it was opened in: the caller's frame, not a probe's.
using EventFrameChoice = int32_t (*)(int32_t frame);
void installEventFrameChoice(EventFrameChoice choice);
int32_t chooseEventFrame(int32_t frame);
