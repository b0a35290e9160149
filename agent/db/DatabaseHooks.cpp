/*
 * Keeps the three hooks as atomic function pointers. Each install stores one, and each call loads
 * it once and runs it only when it is non-null; otherwise the call does nothing, or for the frame
 * choice returns the frame unchanged.
 */
#include "agent/db/DatabaseHooks.h"

#include <atomic>

namespace {

// Atomic because agent threads may call while the loading thread installs.
std::atomic<BufferedRowsReplay> installedReplay{nullptr};
std::atomic<RowKeyRelease> installedRelease{nullptr};
std::atomic<EventFrameChoice> installedChoice{nullptr};

}  // namespace

void installBufferedRowsReplay(BufferedRowsReplay replay) { installedReplay.store(replay); }

void replayBufferedRows(const YCriticalSectionLock& held) {
  if (const BufferedRowsReplay replay = installedReplay.load()) replay(held);
}

void installRowKeyRelease(RowKeyRelease release) { installedRelease.store(release); }

void releaseRowKey(int32_t rowKey) {
  if (const RowKeyRelease release = installedRelease.load()) release(rowKey);
}

void installEventFrameChoice(EventFrameChoice choice) { installedChoice.store(choice); }

// Loading into a local makes the null test and the call use the same pointer, even if another
// thread installs a hook meanwhile.
int32_t chooseEventFrame(int32_t frame) {
  const EventFrameChoice choice = installedChoice.load();
  return choice != nullptr ? choice(frame) : frame;
}
