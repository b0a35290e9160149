/*
 * Scans a method's code from offset 0, one instruction at a time, stepping by instructionLengthAt
 * and giving up on any length below 1. findConstructorCallEnd counts NEW instructions of this
 * class and of its super class, so that each INVOKESPECIAL "<init>" that initialises such a new
 * object is set aside and only the one on `this` ends the scan. storesIntoSlotBefore decodes each
 * instruction with storedSlotAt. The pool look-ups here give null instead of failing on an index
 * of the wrong kind.
 */
#include "agent/classfile/ConstructorCall.h"

#include "agent/classfile/ClassFile.h"
#include "agent/classfile/CodeAttribute.h"
#include "agent/classfile/CodeBytes.h"
#include "agent/classfile/ConstantReferences.h"
#include "agent/classfile/InstructionLengths.h"
#include "agent/classfile/Opcodes.h"

namespace {

// The internal name of the Class entry at `index`, or null when the index names none.
const YString* classNameAt(const ConstantPool& pool, int32_t index) {
  // Range, empty slot and tag are checked here rather than through constantAt, so an odd operand
  // makes the scan pass over the instruction instead of failing.
  if (index < 1 || index >= pool.size || pool[index] == nullptr || pool[index]->tag != CONSTANT_Class) return nullptr;
  return &static_cast<const ConstantClassInfo*>(pool[index])->getName(pool);
}

const ConstantMemberRefInfo* methodRefAt(const ConstantPool& pool, int32_t index) {
  if (index < 1 || index >= pool.size || pool[index] == nullptr) return nullptr;
  const uint32_t tag = pool[index]->tag;
  if (tag != CONSTANT_Methodref && tag != CONSTANT_InterfaceMethodref) return nullptr;
  return static_cast<const ConstantMemberRefInfo*>(pool[index]);
}

bool endsWith(const YString& text, const char* suffix) {
  const YString end(suffix);
  // Compares the tail of the text, as long as the suffix, with the suffix; a suffix longer than
  // the text gives false.
  return text.length >= end.length && YString(text.data + text.length - end.length).equals(end);
}

}  // namespace

int32_t findConstructorCallEnd(const ClassFile& classFile, const CodeAttribute& code, int32_t* methodRefIndex) {
  const uint8_t* bytes = code.getCode();
  const int32_t length = code.getCodeLength();
  const ConstantPool& pool = classFile.getConstantPool();
  const YString& thisName = classFile.getThisClassName();
  const YString* superName = classFile.getSuperClassName();
  // NEW objects of this class and of the super class whose "<init>" call has not yet been seen.
  int32_t pendingOwn = 0;
  int32_t pendingSuper = 0;
  int32_t position = 0;
  while (position < length) {
    const int32_t size = instructionLengthAt(bytes, length, position);
    if (size < 1) return -1;
    const uint8_t opcode = bytes[position];
    // Any switch before the call makes the result -1.
    if (opcode == OP_TABLESWITCH || opcode == OP_LOOKUPSWITCH) return -1;
    if (opcode == OP_NEW) {
      const YString* name = classNameAt(pool, codeU2(bytes + position + 1));
      if (name != nullptr && name->equals(thisName)) pendingOwn++;
      if (name != nullptr && superName != nullptr && name->equals(*superName)) pendingSuper++;
    } else if (opcode == OP_INVOKESPECIAL) {
      const int32_t index = codeU2(bytes + position + 1);
      const ConstantMemberRefInfo* ref = methodRefAt(pool, index);
      if (ref != nullptr && ref->getName(pool).equals("<init>")) {
        const YString& owner = ref->getClassName(pool);
        const bool ofSuper = superName != nullptr && owner.equals(*superName);
        const bool ofOwn = owner.equals(thisName);
        // A pending object of the same kind is what the call initialises; otherwise it is `this`.
        if (ofSuper && pendingSuper > 0) {
          pendingSuper--;
        } else if (ofOwn && pendingOwn > 0) {
          pendingOwn--;
        } else if (ofSuper || ofOwn) {
          if (methodRefIndex != nullptr) *methodRefIndex = index;
          return position + 3;
        }
      }
    } else if (opcode == OP_INVOKESTATIC) {
      const ConstantMemberRefInfo* ref = methodRefAt(pool, codeU2(bytes + position + 1));
      if (ref != nullptr && endsWith(ref->getName(pool), "getCallSiteArray")) return -1;
    }
    position += size;
  }
  return -1;
}

int32_t storedSlotAt(const uint8_t* code, int32_t position, int32_t& slots) {
  slots = 0;
  const uint8_t opcode = code[position];
  // ISTORE_0 to ASTORE_3 run in groups of four per type: LSTORE_2 lies 6 past ISTORE_0, so it is
  // group 1 (two slots) and writes slot 2.
  if (opcode >= OP_ISTORE_0 && opcode <= OP_ASTORE_3) {
    const int32_t group = (opcode - OP_ISTORE_0) / 4;  // I, L, F, D, A
    slots = group == 1 || group == 3 ? 2 : 1;
    return (opcode - OP_ISTORE_0) % 4;
  }
  const bool wide = opcode == OP_WIDE;
  // After WIDE the modified opcode is the next byte and its slot a u2 two bytes further on;
  // otherwise the slot is the one byte after the opcode.
  const uint8_t stored = wide ? code[position + 1] : opcode;
  switch (stored) {
    case OP_LSTORE: case OP_DSTORE:
      slots = 2;
      break;
    case OP_ISTORE: case OP_FSTORE: case OP_ASTORE: case OP_IINC:
      slots = 1;
      break;
    default:
      return 0;
  }
  return wide ? codeU2(code + position + 2) : code[position + 1];
}

bool storesIntoSlotBefore(const uint8_t* code, int32_t codeLength, int32_t end, int32_t slot) {
  int32_t position = 0;
  // Only instructions that begin before `end` count.
  while (position < end && position < codeLength) {
    const int32_t size = instructionLengthAt(code, codeLength, position);
    // An instruction whose length cannot be found counts as a store, so the slot is treated as
    // written.
    if (size < 1) return true;
    int32_t slots = 0;
    const int32_t stored = storedSlotAt(code, position, slots);
    // A store covers `slots` slots from `stored`: LSTORE 3 writes slots 3 and 4, so slot 4 gives
    // true.
    if (slots > 0 && stored <= slot && slot < stored + slots) return true;
    position += size;
  }
  return false;
}
