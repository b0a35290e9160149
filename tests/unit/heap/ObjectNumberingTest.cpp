#include "agent/heap/ObjectNumbering.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

// Indices handed out in numbering order, with a run set aside for objects that are numbered after the
// ones that follow them.

namespace {

// The index that a tag without an allocation record carries: its negated low half.
int32_t indexOf(jlong tag) { return -int32_t(uint32_t(uint64_t(tag))); }

TEST(ObjectNumbering, IndicesSetAsideGoToTheObjectsNumberedIntoThemAndThenNumberingGoesOn) {
  ObjectNumbering numbering;
  std::vector<int32_t> indices;
  indices.push_back(indexOf(numbering.number(0)));
  numbering.reserve(3);
  EXPECT_EQ(numbering.count(), 4);
  EXPECT_EQ(numbering.reservedLeft(), 3);
  indices.push_back(indexOf(numbering.number(0)));
  indices.push_back(indexOf(numbering.numberReserved(0)));
  indices.push_back(indexOf(numbering.numberReserved(0)));
  indices.push_back(indexOf(numbering.number(0)));
  indices.push_back(indexOf(numbering.numberReserved(0)));
  EXPECT_EQ(numbering.reservedLeft(), 0);
  indices.push_back(indexOf(numbering.numberReserved(0)));  // past the run: the next index
  EXPECT_EQ(indices, (std::vector<int32_t>{1, 5, 2, 3, 6, 4, 7}));
  EXPECT_EQ(numbering.count(), 7);
}

TEST(ObjectNumbering, AReservedIndexKeepsTheGenerationOfAnEarlierTag) {
  ObjectNumbering numbering;
  numbering.reserve(1);
  const jlong earlier = jlong(uint64_t(7) << 32 | uint32_t(-40));  // generation 7, index 40 last time
  const jlong tag = numbering.numberReserved(earlier);
  EXPECT_EQ(uint64_t(tag) >> 32, 7u);
  EXPECT_EQ(indexOf(tag), 1);
}

}  // namespace
