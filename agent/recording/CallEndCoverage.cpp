/*
 * Keeps a bitset of method ids whose calls report every end, stored as atomic 64-bit words in
 * chunks that are made on first use, so marking, clearing and testing a bit take no lock. Methods
 * of a replacement under way collect in a per-thread list until coverAwaitedCalls marks them or
 * dropAwaitedCalls discards them. A counter of classes traced while running sits alongside.
 */
#include "agent/recording/CallEndCoverage.h"

#include <atomic>

#include "agent/support/YVector.h"

namespace {

// One bit per method id, in chunks made on first use: ids are rows, handed out from 1 upwards.
constexpr int32_t chunkBits = 16;
// 32768 chunks of 65536 ids each span every non-negative int32 id; each chunk holds 1024 words.
constexpr int32_t chunkCount = 1 << (31 - chunkBits);
constexpr int32_t wordsPerChunk = (1 << chunkBits) / 64;
std::atomic<std::atomic<uint64_t>*> chunks[chunkCount];

std::atomic<int64_t> tracedWhileRunning{0};

// The methods of the replacement under way on this thread.
thread_local YVector<int32_t> awaited;

// When two threads race to make a chunk, the loser deletes its own and uses the winner's; chunks
// are never freed.
std::atomic<uint64_t>* chunkOf(int32_t methodId, bool make) {
  std::atomic<std::atomic<uint64_t>*>& slot = chunks[methodId >> chunkBits];
  std::atomic<uint64_t>* chunk = slot.load(std::memory_order_acquire);
  if (chunk != nullptr || !make) return chunk;
  auto* made = new std::atomic<uint64_t>[wordsPerChunk]();
  if (slot.compare_exchange_strong(chunk, made, std::memory_order_acq_rel)) return made;
  delete[] made;
  return chunk;
}

// Id 70000 lands in chunk 1, word (70000 & 65535) / 64 = 69, bit 70000 % 64 = 48.
uint64_t bitOf(int32_t methodId) { return uint64_t(1) << (methodId % 64); }
int32_t wordOf(int32_t methodId) { return (methodId & ((1 << chunkBits) - 1)) / 64; }

}  // namespace

void markCallsCovered(int32_t methodId) {
  if (methodId < 1) return;
  chunkOf(methodId, true)[wordOf(methodId)].fetch_or(bitOf(methodId), std::memory_order_release);
}

void forgetCallsCovered(int32_t methodId) {
  if (methodId < 1) return;
  std::atomic<uint64_t>* chunk = chunkOf(methodId, false);
  if (chunk != nullptr) chunk[wordOf(methodId)].fetch_and(~bitOf(methodId), std::memory_order_release);
}

bool callsMayEndUnseen(int32_t methodId) {
  if (methodId < 1) return true;
  // A missing chunk means no bit in it was ever set, so the answer is true without making one.
  const std::atomic<uint64_t>* chunk = chunkOf(methodId, false);
  return chunk == nullptr || (chunk[wordOf(methodId)].load(std::memory_order_acquire) & bitOf(methodId)) == 0;
}

void awaitCallsCovered(int32_t methodId) { awaited.add(methodId); }

void coverAwaitedCalls() {
  for (int32_t i = 0; i < awaited.size; i++) markCallsCovered(awaited[i]);
  awaited.size = 0;
}

void dropAwaitedCalls() { awaited.size = 0; }

void noteTracedWhileRunning() { tracedWhileRunning.fetch_add(1, std::memory_order_release); }

int64_t tracedWhileRunningCount() { return tracedWhileRunning.load(std::memory_order_acquire); }
