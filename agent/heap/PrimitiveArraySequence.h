#pragma once

#include <jni.h>

#include <cstdint>
#include <memory>
#include <vector>

// The heap's primitive arrays in the order a heap pass meets them, as the records' pass saw them: each
// one's tag (0 for one without a record) and length. A later pass over the same heap, on an environment
// whose few tags the JVM finds at once, takes them back in that order and so learns each array's tag
// without the main environment's table being searched for every object of the heap.
class PrimitiveArraySequence {
 public:
  void add(jlong tag, int32_t length);
  // An array was met whose kind is not known: the sequence cannot be relied on.
  void spoil() { spoiled_ = true; }
  bool spoiled() const { return spoiled_; }
  int64_t size() const { return size_; }

  // The tag of the next array, which must have `length` elements; false when none is left or it has
  // another length: the heap has changed since it was recorded.
  bool takeNext(int32_t length, jlong& tag);
  // The arrays taken so far, and the tag of one of them.
  int64_t taken() const { return taken_; }
  jlong tagAt(int64_t position) const;

  // Chunks this large are mapped and unmapped by the allocator itself: none of them stays with the
  // process once the sequence goes, and the pages of one take memory only as entries fill them.
  static constexpr int64_t chunkEntries = int64_t(1) << 22;

 private:
  struct Chunk {
    jlong tags[chunkEntries];
    int32_t lengths[chunkEntries];
  };
  std::vector<std::unique_ptr<Chunk>> chunks_;
  int64_t size_ = 0;
  int64_t taken_ = 0;
  bool spoiled_ = false;
};
