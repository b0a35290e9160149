#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "agent/recording/ObjectNumbers.h"

// The lock-free numbers of the object records: the order in which they come back, and threads taking and giving
// back numbers at once, each of which must be held by one thread at a time.

namespace {

constexpr int32_t numberLimit = 1 << 16;

// The link words of the numbers, handed to ObjectNumbers by reference.
struct Links {
  std::vector<int32_t>* words;
  int32_t* operator()(int32_t number) const { return &words->at(size_t(number)); }
};

TEST(ObjectNumbersTest, FreshNumbersFromTheFirstAndTheLastReleasedComesBackFirst) {
  std::vector<int32_t> words(numberLimit, 0);
  const Links links{&words};
  ObjectNumbers numbers(1);
  EXPECT_EQ(1, numbers.allocate(links));
  EXPECT_EQ(2, numbers.allocate(links));
  EXPECT_EQ(3, numbers.allocate(links));
  EXPECT_EQ(4, numbers.limit());
  numbers.release(1, links);
  numbers.release(3, links);
  EXPECT_EQ(3, numbers.allocate(links));
  EXPECT_EQ(1, numbers.allocate(links));
  EXPECT_EQ(4, numbers.allocate(links));
  EXPECT_EQ(5, numbers.limit());
}

// Eight threads take numbers and give them back in a churning pattern; a number held by two threads at once shows
// in its holder word, and at the end every number handed out is released or held exactly once.
TEST(ObjectNumbersTest, ThreadsTakingAndReleasingAtOnceNeverHoldOneNumberTogether) {
  constexpr int threadCount = 8;
  constexpr int rounds = 20000;
  std::vector<int32_t> words(numberLimit, 0);
  const Links links{&words};
  ObjectNumbers numbers(1);
  std::vector<std::atomic<int>> holders(numberLimit);
  std::atomic<int64_t> doubleHolds{0};
  std::atomic<bool> tooMany{false};
  std::vector<std::vector<int32_t>> kept(threadCount);
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; t++) {
    threads.emplace_back([&, t] {
      std::vector<int32_t>& held = kept[size_t(t)];
      for (int round = 0; round < rounds; round++) {
        const int32_t number = numbers.allocate(links);
        if (number <= 0 || number >= numberLimit) {
          tooMany = true;
          return;
        }
        if (holders[size_t(number)].exchange(t + 1) != 0) doubleHolds++;
        held.push_back(number);
        // Give back all but a few, newest or oldest first by turns, so that the stack is popped and pushed at once.
        if (held.size() > size_t(3 + round % 5)) {
          const size_t at = round % 2 == 0 ? held.size() - 1 : 0;
          const int32_t released = held[at];
          held.erase(held.begin() + long(at));
          holders[size_t(released)].store(0);
          numbers.release(released, links);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(0, doubleHolds.load());

  // Each number below the limit is now held by one thread or waits on the stack, once.
  std::vector<int> seen(size_t(numbers.limit()), 0);
  for (const std::vector<int32_t>& held : kept) {
    for (const int32_t number : held) seen[size_t(number)]++;
  }
  // Bounded, so that a stack that links back into itself fails the test rather than hanging it.
  for (size_t taken = 0; taken <= seen.size(); taken++) {
    const int32_t free = numbers.allocate(links);
    if (free >= int32_t(seen.size())) break;
    seen[size_t(free)]++;
  }
  for (size_t number = 1; number < seen.size(); number++) EXPECT_EQ(1, seen[number]) << number;
}

}  // namespace
