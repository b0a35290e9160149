/*
 * Indices count a negative counter down, so index i is handed out as -i; a reserved run has its
 * own cursor until used up, and numberAs stores the index in the allocation record or the tag's
 * low half.
 */
#include "agent/heap/ObjectNumbering.h"

#include "agent/db/Generations.h"
#include "agent/recording/ObjectEnumerator.h"

jlong ObjectNumbering::number(jlong tag) { return numberAs(tag, counter--); }

void ObjectNumbering::reserve(int32_t count) {
  reservedNext = counter;
  counter -= count;
  reservedEnd = counter;
}

jlong ObjectNumbering::numberReserved(jlong tag) {
  if (reservedNext == reservedEnd) return number(tag);
  return numberAs(tag, reservedNext--);
}

jlong ObjectNumbering::numberAs(jlong tag, int32_t n) {
  uint64_t bits = uint64_t(tag);
  const int32_t low = pureTagOf(tag);
  if (low > 0) {
    if (objectEnumerator != nullptr) objectEnumerator->setSnapshotNumber(low, -n);
  } else {
    // The low half becomes n itself, e.g. -3 for the third index.
    bits = (bits & 0xFFFFFFFF00000000u) | uint32_t(n);
  }
  if ((bits >> 32) == 0) bits |= uint64_t(uint32_t(getCurrentGeneration())) << 32;
  return jlong(bits);
}
