#include "agent/recording/CallEndCoverage.h"

#include <atomic>

namespace {

// One bit per method id, in chunks made on first use: ids are rows, handed out from 1 upwards.
constexpr int32_t chunkBits = 16;
constexpr int32_t chunkCount = 1 << (31 - chunkBits);
constexpr int32_t wordsPerChunk = (1 << chunkBits) / 64;
std::atomic<std::atomic<uint64_t>*> chunks[chunkCount];

}  // namespace

void markCallsMayEndUnseen(int32_t methodId) {
  if (methodId < 1) return;
  std::atomic<std::atomic<uint64_t>*>& slot = chunks[methodId >> chunkBits];
  std::atomic<uint64_t>* chunk = slot.load(std::memory_order_acquire);
  if (chunk == nullptr) {
    auto* made = new std::atomic<uint64_t>[wordsPerChunk]();
    if (slot.compare_exchange_strong(chunk, made, std::memory_order_acq_rel)) {
      chunk = made;
    } else {
      delete[] made;
    }
  }
  const int32_t bit = methodId & ((1 << chunkBits) - 1);
  chunk[bit / 64].fetch_or(uint64_t(1) << (bit % 64), std::memory_order_release);
}

bool callsMayEndUnseen(int32_t methodId) {
  if (methodId < 1) return false;
  const std::atomic<uint64_t>* chunk = chunks[methodId >> chunkBits].load(std::memory_order_acquire);
  if (chunk == nullptr) return false;
  const int32_t bit = methodId & ((1 << chunkBits) - 1);
  return (chunk[bit / 64].load(std::memory_order_acquire) >> (bit % 64) & 1) != 0;
}
