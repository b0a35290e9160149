#pragma once

#include <cstdint>

// Where the value passes of a memory snapshot store the values the heap segment was written without:
// the mapped file, or the field block of the record being written.
class ValueSink {
 public:
  virtual ~ValueSink() = default;
  // Stores the low `byteCount` (1 to 8) bytes of `value` at file offset `offset`, most significant first.
  virtual void write(int64_t offset, uint64_t value, int32_t byteCount) = 0;
  // Set when a value could not be stored; the passes stop then.
  virtual bool failed() const = 0;
};
