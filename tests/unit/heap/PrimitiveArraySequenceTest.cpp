#include "agent/heap/PrimitiveArraySequence.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// More entries than one chunk holds, so that taking and looking back cross the chunks' boundary.
constexpr int64_t chunk = PrimitiveArraySequence::chunkEntries;
constexpr int64_t entries = chunk + 5000;

jlong tagOf(int64_t i) { return i % 7 == 0 ? 0 : (jlong(i) << 32) | (i * 3); }
int32_t lengthOf(int64_t i) { return int32_t(i % 1000); }

}  // namespace

TEST(PrimitiveArraySequenceTest, TheArraysComeBackInOrderWhileTheirLengthsMatch) {
  PrimitiveArraySequence sequence;
  for (int64_t i = 0; i < entries; i++) sequence.add(tagOf(i), lengthOf(i));
  ASSERT_EQ(sequence.size(), entries);
  EXPECT_FALSE(sequence.spoiled());

  jlong tag = -1;
  for (int64_t i = 0; i < entries - 1; i++) {
    ASSERT_TRUE(sequence.takeNext(lengthOf(i), tag)) << i;
    ASSERT_EQ(tag, tagOf(i)) << i;
  }
  // Another length than noted is a changed heap: nothing is taken.
  EXPECT_FALSE(sequence.takeNext(lengthOf(entries - 1) + 1, tag));
  EXPECT_EQ(sequence.taken(), entries - 1);
  ASSERT_TRUE(sequence.takeNext(lengthOf(entries - 1), tag));
  // None left.
  EXPECT_FALSE(sequence.takeNext(0, tag));
  EXPECT_EQ(sequence.taken(), entries);
  for (int64_t i : {int64_t(0), chunk - 1, chunk, entries - 1}) EXPECT_EQ(sequence.tagAt(i), tagOf(i));

  sequence.spoil();
  EXPECT_TRUE(sequence.spoiled());
}
