/*
 * Keeps the entries in chunks of chunkEntries slots: position p sits in chunk p / chunkEntries at
 * slot p % chunkEntries, so add starts a new chunk whenever size_ reaches a multiple of it.
 */
#include "agent/heap/PrimitiveArraySequence.h"

void PrimitiveArraySequence::add(jlong tag, int32_t length) {
  const int64_t at = size_ % chunkEntries;
  // Left uninitialised: only the entries added are ever read.
  if (at == 0) chunks_.emplace_back(new Chunk);
  Chunk& chunk = *chunks_.back();
  chunk.tags[at] = tag;
  chunk.lengths[at] = length;
  size_++;
}

bool PrimitiveArraySequence::takeNext(int32_t length, jlong& tag) {
  if (taken_ >= size_) return false;
  const Chunk& chunk = *chunks_[size_t(taken_ / chunkEntries)];
  const int64_t at = taken_ % chunkEntries;
  // A mismatch leaves taken_ where it was.
  if (chunk.lengths[at] != length) return false;
  tag = chunk.tags[at];
  taken_++;
  return true;
}

jlong PrimitiveArraySequence::tagAt(int64_t position) const {
  return chunks_[size_t(position / chunkEntries)]->tags[position % chunkEntries];
}
