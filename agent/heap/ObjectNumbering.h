#pragma once

#include <jni.h>

#include <cstdint>

// Hands out the object indices of one memory snapshot, 1, 2, 3 ... in numbering order, and keeps each
// index where the object's tag leads to: an object known to allocation recording (positive low half)
// keeps its tag and gets the index in its allocation record; any other object gets the negated index
// as its tag's low half. The high half is the generation in which the object was first tagged, the
// current one for an object tagged now. A run of indices can be set aside for objects numbered later
// than those that follow them.
class ObjectNumbering {
 public:
  // Numbers the object whose tag is `tag`; the tag it must carry from now on.
  jlong number(jlong tag);
  // Sets aside the next `count` indices for numberReserved.
  void reserve(int32_t count);
  // Numbers the object with the next index set aside; once they are all taken, as number does.
  jlong numberReserved(jlong tag);
  // The indices set aside and not taken.
  int32_t reservedLeft() const { return reservedNext - reservedEnd; }
  // The indices handed out or set aside so far.
  int32_t count() const { return -1 - counter; }

 private:
  jlong numberAs(jlong tag, int32_t n);

  // Each index i is handed out as -i.
  int32_t counter = -1;
  int32_t reservedNext = 0;
  int32_t reservedEnd = 0;
};
