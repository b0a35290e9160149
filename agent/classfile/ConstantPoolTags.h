#pragma once

#include <cstdint>

// The tags of constant-pool entries.
constexpr uint32_t CONSTANT_Utf8 = 1;
constexpr uint32_t CONSTANT_Integer = 3;
constexpr uint32_t CONSTANT_Float = 4;
constexpr uint32_t CONSTANT_Long = 5;
constexpr uint32_t CONSTANT_Double = 6;
constexpr uint32_t CONSTANT_Class = 7;
constexpr uint32_t CONSTANT_String = 8;
constexpr uint32_t CONSTANT_Fieldref = 9;
constexpr uint32_t CONSTANT_Methodref = 10;
constexpr uint32_t CONSTANT_InterfaceMethodref = 11;
constexpr uint32_t CONSTANT_NameAndType = 12;
constexpr uint32_t CONSTANT_MethodHandle = 15;
constexpr uint32_t CONSTANT_MethodType = 16;
constexpr uint32_t CONSTANT_Dynamic = 17;
constexpr uint32_t CONSTANT_InvokeDynamic = 18;
constexpr uint32_t CONSTANT_Module = 19;
constexpr uint32_t CONSTANT_Package = 20;

// Whether the class-file model reads entries of the tag: all but Dynamic, Module and Package, which make
// a class unreadable to it.
inline bool isModelledTag(uint32_t tag) {
  return tag != CONSTANT_Dynamic && tag != CONSTANT_Module && tag != CONSTANT_Package;
}

// Whether entries of the tag take two pool slots, the second of them unused.
inline bool isTwoSlotTag(uint32_t tag) { return tag == CONSTANT_Long || tag == CONSTANT_Double; }
