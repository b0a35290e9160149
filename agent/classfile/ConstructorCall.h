#pragma once

#include <cstdint>

class ClassFile;
class CodeAttribute;

// Facts of a method's code that the editors of methods need before they insert anything: where a
// constructor initialises `this`, and which local slots the code stores into. Every scan walks the code
// instruction by instruction from 0 and stops at anything that does not lie inside it.

// The offset just after the super() or this() call that initialises `this` in a constructor, or -1: a
// switch or an INVOKESTATIC of a method whose name ends in "getCallSiteArray" before it, or no such call.
// Objects of this class or of the super class created before it (NEW ... INVOKESPECIAL "<init>") are
// counted off first, each kind on its own. `methodRefIndex`, when given, receives the call's reference.
int32_t findConstructorCallEnd(const ClassFile& classFile, const CodeAttribute& code, int32_t* methodRefIndex);

// The slot that the store or IINC at `position` writes, with the number of slots it writes in `slots`
// (0 for any other instruction). The instruction lies inside the code, operands included.
int32_t storedSlotAt(const uint8_t* code, int32_t position, int32_t& slots);

// Whether an instruction that begins before `end` stores into local `slot` (a long or double store into
// the slot below counts).
bool storesIntoSlotBefore(const uint8_t* code, int32_t codeLength, int32_t end, int32_t slot);
