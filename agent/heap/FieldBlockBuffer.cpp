/*
 * Holds one instance's field block in memory so that primitive values reported right after the
 * instance land in it before it is written. Writes outside the held block are queued and replayed
 * into another sink later by storeKept.
 */
#include "agent/heap/FieldBlockBuffer.h"

#include "agent/support/FatalError.h"

void FieldBlockBuffer::start(int64_t position, int32_t size) {
  if (held) assertionFailed("assertion failed: field block not written", "FieldBlockBuffer", __LINE__);
  held = true;
  blockStart = position;
  block.assign(size_t(size), 0);
}

void FieldBlockBuffer::writeHeld(SnapshotWriter& writer) {
  if (!held) return;
  held = false;
  writer.writeBytes(block.data(), int32_t(block.size()));
}

bool FieldBlockBuffer::storeKept(ValueSink& target) {
  for (const KeptValue& value : kept) {
    target.write(value.offset, value.value, value.byteCount);
    if (target.failed()) return false;
  }
  kept.clear();
  kept.shrink_to_fit();
  return true;
}

void FieldBlockBuffer::write(int64_t offset, uint64_t value, int32_t byteCount) {
  // Only a value lying wholly inside the held block goes into it; one that crosses the block's
  // end, or comes while no block is held, is kept instead.
  if (held && offset >= blockStart && offset + byteCount <= blockStart + int64_t(block.size())) {
    uint8_t* at = block.data() + (offset - blockStart);
    for (int32_t i = byteCount - 1; i >= 0; i--) {
      at[i] = uint8_t(value);
      value >>= 8;
    }
    return;
  }
  kept.push_back(KeptValue{offset, value, byteCount});
}
