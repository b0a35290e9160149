#pragma once

#include <cstdint>

#include "agent/classfile/ClassBytesReader.h"
#include "agent/classfile/ConstantPoolTags.h"

// The bytes of an entry's body after its tag, 0 for an unknown tag; for Utf8 the two of its length, which
// its text follows. Inline: the walk asks it once per entry of every class the JVM loads.
inline int32_t constantBodySize(uint32_t tag) {
  switch (tag) {
    case CONSTANT_Utf8: return 2;
    case CONSTANT_Integer:
    case CONSTANT_Float:
    case CONSTANT_Fieldref:
    case CONSTANT_Methodref:
    case CONSTANT_InterfaceMethodref:
    case CONSTANT_NameAndType:
    case CONSTANT_Dynamic:
    case CONSTANT_InvokeDynamic: return 4;
    case CONSTANT_Long:
    case CONSTANT_Double: return 8;
    case CONSTANT_Class:
    case CONSTANT_String:
    case CONSTANT_MethodType:
    case CONSTANT_Module:
    case CONSTANT_Package: return 2;
    case CONSTANT_MethodHandle: return 3;
    default: return 0;
  }
}

// Walks the `count - 1` slots of a constant pool from the reader's position (just past the count) to the
// end of the last entry: for each entry read whole, `visit(index, tag, position)` with the position of its
// body in the class bytes. Stops at the reader's first fault; an unknown tag is the fault "unknown
// constant-pool tag". The slot after a Long or Double is skipped without a visit: a Long or Double in the
// last slot is the visitor's to judge.
template <class Visit>
void walkConstantPool(ClassBytesReader& in, uint32_t count, Visit&& visit) {
  for (uint32_t i = 1; i < count && in.ok(); i++) {
    const uint32_t tag = in.u1();
    const int32_t position = in.position();
    const int32_t size = constantBodySize(tag);
    if (!in.ok()) return;
    if (size == 0) return in.fail("unknown constant-pool tag");
    if (in.bytes(tag == CONSTANT_Utf8 ? int32_t(in.u2()) : size) == nullptr) return;
    visit(i, tag, position);
    if (isTwoSlotTag(tag)) i++;
  }
}
