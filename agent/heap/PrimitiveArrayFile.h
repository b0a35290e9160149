#pragma once

#include <cstdint>
#include <memory>

#include "agent/db/SnapshotWriter.h"
#include "agent/heap/HeapRecords.h"
#include "agent/support/YString.h"

// The primitive-array records of a heap segment, which the file puts after every instance and object
// array: written into a temporary file beside the snapshot by the same heap pass that writes those, and
// appended to the segment once it has, so that the heap is walked once for both. The temporary file is
// private to the owner and removed when the object goes, on every path; a write that fails removes it at
// once, giving its space back to the snapshot, and the caller then writes the arrays in place.
class PrimitiveArrayFile {
 public:
  PrimitiveArrayFile() = default;
  ~PrimitiveArrayFile();
  PrimitiveArrayFile(const PrimitiveArrayFile&) = delete;
  PrimitiveArrayFile& operator=(const PrimitiveArrayFile&) = delete;

  // Creates the temporary file next to the snapshot at `snapshotPath`; false when it cannot (see failure).
  bool create(const YString& snapshotPath);
  // Whether every record written so far is in the file: it was created and no write failed.
  bool holdsAll() const { return writer_ != nullptr; }
  // Why the file was not made or was given up, empty while it holds all.
  const YString& failure() const { return failure_; }
  // The record as writePrimitiveArrayDump writes it (an element type without a width is logged and
  // skipped as there). Does nothing once the file does not hold all.
  void write(int32_t arrayId, const ObjectAttributes& attributes, char signature, int32_t count, const void* elements);

  enum class Appended { all, nothing, part };
  // Appends every record to the segment open in `out`, split into segments exactly where the records
  // written there directly would have split it. Failures of `out` stay with `out`; when the temporary
  // file cannot be read back (see failure), nothing or a part may have been appended.
  Appended appendTo(SnapshotWriter& out);
  // Closes and removes the temporary file now.
  void remove();

  const YString& path() const { return path_; }

 private:
  void giveUp(const YString& cause);
  Appended copyRecordByRecord(SnapshotWriter& out);

  YString path_;
  int32_t fd_ = -1;
  std::unique_ptr<SnapshotWriter> writer_;
  int64_t largestCount_ = 0;
  YString failure_;
};
