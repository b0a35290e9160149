#pragma once

#include <atomic>
#include <cstdint>

// Hands out the numbers of the object enumerator's records without a lock, so that threads recording their
// allocations at once never wait for each other here: the most recently released number first, otherwise
// the next fresh one. Released numbers wait on a stack linked through a word that the caller keeps for
// each number (`linkOf(number)`, an int32_t* that stays valid while the number is released); that word is
// only ever read and written atomically, since a thread that lost a race may still read it. The top of the
// stack carries a count of its changes beside the number, so that a number taken and released again
// between another thread's read and its exchange fails that exchange.
class ObjectNumbers {
 public:
  explicit ObjectNumbers(int32_t first) : first(first), fresh(first) {}
  ObjectNumbers(const ObjectNumbers&) = delete;
  ObjectNumbers& operator=(const ObjectNumbers&) = delete;

  template <class LinkOf>
  int32_t allocate(LinkOf linkOf) {
    uint64_t seen = top.load(std::memory_order_acquire);
    while (numberOf(seen) != 0) {
      const int32_t below = __atomic_load_n(linkOf(numberOf(seen)), __ATOMIC_RELAXED);
      if (top.compare_exchange_weak(seen, next(seen, below), std::memory_order_acq_rel, std::memory_order_acquire)) {
        waiting.fetch_sub(1, std::memory_order_relaxed);
        return numberOf(seen);
      }
    }
    return fresh.fetch_add(1, std::memory_order_relaxed);
  }

  template <class LinkOf>
  void release(int32_t number, LinkOf linkOf) {
    uint64_t seen = top.load(std::memory_order_relaxed);
    do {
      __atomic_store_n(linkOf(number), numberOf(seen), __ATOMIC_RELAXED);
    } while (
        !top.compare_exchange_weak(seen, next(seen, number), std::memory_order_release, std::memory_order_relaxed));
    waiting.fetch_add(1, std::memory_order_relaxed);
  }

  // The number that allocate would hand out now, changing nothing.
  int32_t peek() const {
    const int32_t released = numberOf(top.load(std::memory_order_acquire));
    return released != 0 ? released : fresh.load(std::memory_order_relaxed);
  }

  // Every number handed out so far is below this one.
  int32_t limit() const { return fresh.load(std::memory_order_acquire); }

  // The numbers handed out and not released; exact only while no thread takes or releases one.
  int32_t held() const { return limit() - first - waiting.load(std::memory_order_relaxed); }

 private:
  static int32_t numberOf(uint64_t word) { return int32_t(uint32_t(word)); }
  static uint64_t next(uint64_t word, int32_t number) { return ((word >> 32) + 1) << 32 | uint32_t(number); }

  // (changes << 32 | number) of the last released number; number 0: none waits.
  std::atomic<uint64_t> top{0};
  const int32_t first;
  std::atomic<int32_t> fresh;
  // How many released numbers wait on the stack.
  std::atomic<int32_t> waiting{0};
};
