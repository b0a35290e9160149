#pragma once

#include <cstdint>
#include <vector>

#include "agent/db/SnapshotWriter.h"
#include "agent/heap/ValueSink.h"

// The field block of the instance record being written, held until the heap pass has reported the
// instance's primitive fields, which the same pass reports right after the instance itself: the values
// go into the block before it is written, where a later pass would otherwise find them in the file. A
// value for any other place (a class's statics, written before) is kept and handed to the mapped file
// once the file is closed.
class FieldBlockBuffer : public ValueSink {
 public:
  // Holds a zeroed block of `size` bytes that starts at file offset `position`; the one held before must
  // have been written.
  void start(int64_t position, int32_t size);
  // Writes the held block, if any, to `writer`, whose position is the block's start.
  void writeHeld(SnapshotWriter& writer);
  // Stores the values kept for places outside the blocks into `target`; false when it failed.
  bool storeKept(ValueSink& target);

  void write(int64_t offset, uint64_t value, int32_t byteCount) override;
  bool failed() const override { return false; }

 private:
  struct KeptValue {
    int64_t offset;
    uint64_t value;
    int32_t byteCount;
  };

  bool held = false;
  int64_t blockStart = 0;
  std::vector<uint8_t> block;
  std::vector<KeptValue> kept;
};
