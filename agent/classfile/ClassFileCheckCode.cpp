#include <cstring>

#include "agent/classfile/ClassFileChecker.h"
#include "agent/classfile/CodeBytes.h"
#include "agent/classfile/ConstantPoolTags.h"
#include "agent/classfile/InstructionLengths.h"
#include "agent/classfile/Opcodes.h"

namespace {

// Whether the opcode is one of the loads or stores that name their local in an operand: ILOAD to ALOAD,
// ISTORE to ASTORE.
bool isIndexedLoadOrStore(uint32_t opcode) {
  return (opcode >= OP_ILOAD && opcode <= OP_ALOAD) || (opcode >= OP_ISTORE && opcode <= OP_ASTORE);
}

// Whether WIDE may modify the opcode: a load, a store, IINC or RET.
bool isWidenable(uint32_t opcode) { return isIndexedLoadOrStore(opcode) || opcode == OP_IINC || opcode == OP_RET; }

// The number of local slots the load, store, IINC or RET at `position` reaches, 0 for any other
// instruction.
int32_t localSlotsReached(const uint8_t* code, int32_t position) {
  uint32_t opcode = code[position];
  int32_t index;
  if (opcode == OP_WIDE) {
    opcode = code[position + 1];
    index = codeU2(code + position + 2);
  } else if (isWidenable(opcode)) {
    index = code[position + 1];
  } else if (opcode >= OP_ILOAD_0 && opcode <= OP_ALOAD_3) {
    // Four of each type, in the order of ILOAD to ALOAD.
    index = int32_t(opcode - OP_ILOAD_0) % 4;
    opcode = OP_ILOAD + (opcode - OP_ILOAD_0) / 4;
  } else if (opcode >= OP_ISTORE_0 && opcode <= OP_ASTORE_3) {
    index = int32_t(opcode - OP_ISTORE_0) % 4;
    opcode = OP_ISTORE + (opcode - OP_ISTORE_0) / 4;
  } else {
    return 0;
  }
  const bool wide = opcode == OP_LLOAD || opcode == OP_DLOAD || opcode == OP_LSTORE || opcode == OP_DSTORE;
  return index + (wide ? 2 : 1);
}

// Whether the instruction's operand at 1 is a u2 pool index (LDC's u1 one is handled apart).
bool hasPoolIndex(uint32_t opcode) {
  return opcode == OP_LDC_W || opcode == OP_LDC2_W || (opcode >= OP_GETSTATIC && opcode <= OP_NEW) ||
         opcode == OP_ANEWARRAY || opcode == OP_CHECKCAST || opcode == OP_INSTANCEOF || opcode == OP_MULTIANEWARRAY;
}

// Whether the instruction branches by a two-byte offset: the IFs, GOTO and JSR.
bool isShortBranch(uint32_t opcode) {
  return (opcode >= OP_IFEQ && opcode <= OP_JSR) || opcode == OP_IFNULL || opcode == OP_IFNONNULL;
}

}  // namespace

void ClassFileChecker::readCode(int64_t length) {
  const int32_t maxStack = int32_t(in.u2());
  const int32_t maxLocals = int32_t(in.u2());
  codeMaxLocals = maxLocals;
  const int64_t size = in.u4();
  if (in.ok() && (size < 1 || size > MAX_CODE_LENGTH || size > length)) return in.fail("a bad code length");
  // An edit adds locals past max_locals: parameters that did not fit would fit then.
  if (in.ok() && parameterSlots > maxLocals) return in.fail("parameters that do not fit into max_locals");
  const uint8_t* bytes = in.bytes(size);
  if (bytes == nullptr) return;
  codeLength = int32_t(size);
  checkInstructions(bytes, maxLocals);
  const uint32_t entries = in.u2();
  YVector<int32_t> handlers;
  for (uint32_t i = 0; i < entries && in.ok(); i++) {
    const int32_t startPc = int32_t(in.u2());
    const int32_t endPc = int32_t(in.u2());
    const int32_t handlerPc = int32_t(in.u2());
    requireIndex(in.u2(), true, "a bad catch type", CONSTANT_Class);
    if (endPc <= startPc || !isInstruction(startPc) || !isInstruction(handlerPc) ||
        !(endPc == codeLength || isInstruction(endPc))) {
      in.fail("a bad exception handler");
    }
    handlers.add(handlerPc);
  }
  // An edit raises max_stack by what its own code needs: code that overflowed the stack it declared
  // could then fit, or fail elsewhere.
  if (in.ok() && !stackDepthFits(bytes, codeLength, maxStack, handlers, *this)) {
    in.fail("an operand stack that underflows, overflows max_stack or differs where paths meet");
  }
  readAttributes(AttributeOwner::code);
}

// Every instruction defined and whole, every pool index inside the pool, every local inside the method's
// locals and every branch onto an instruction: the editors keep such code as it is, while code that the
// JVM refuses could come out of an edit as code that it takes, or refuses otherwise.
void ClassFileChecker::checkInstructions(const uint8_t* bytes, int32_t maxLocals) {
  code = bytes;
  starts.size = 0;
  starts.growTo(codeLength - 1);
  branching.size = 0;
  int32_t position = 0;
  while (position < codeLength && in.ok()) {
    const uint32_t opcode = bytes[position];
    const int32_t length = instructionLengthAt(bytes, codeLength, position);
    if (opcode > OP_JSR_W || length < 1) return in.fail("an undefined or cut-off instruction");
    starts.data[position] = 1;
    if (isShortBranch(opcode) || opcode == OP_GOTO_W || opcode == OP_JSR_W || opcode == OP_TABLESWITCH ||
        opcode == OP_LOOKUPSWITCH) {
      branching.add(position);
    }
    if (opcode == OP_WIDE && !isWidenable(bytes[position + 1])) return in.fail("a bad WIDE");
    if (localSlotsReached(bytes, position) > maxLocals) return in.fail("a local beyond max_locals");
    if (opcode == OP_LDC) requireIndex(bytes[position + 1], false, "a bad pool index in the code");
    if (hasPoolIndex(opcode))
      requireIndex(uint32_t(codeU2(bytes + position + 1)), false, "a bad pool index in the code");
    if (opcode == OP_TABLESWITCH || opcode == OP_LOOKUPSWITCH) {
      const int32_t table = (position + 4) / 4 * 4;
      if (opcode == OP_TABLESWITCH && codeS4(bytes + table + 4) > codeS4(bytes + table + 8)) {
        return in.fail("a TABLESWITCH whose low is above its high");
      }
      if (opcode == OP_LOOKUPSWITCH && codeS4(bytes + table + 4) < 0) {
        return in.fail("a LOOKUPSWITCH with a negative count");
      }
    }
    position += length;
  }
  // Branches once every start is known, backward and forward alike.
  for (int32_t i = 0; i < branching.size && in.ok(); i++) {
    position = branching.data[i];
    const uint32_t opcode = bytes[position];
    const int32_t length = instructionLengthAt(bytes, codeLength, position);
    if (isShortBranch(opcode)) {
      checkBranch(position, codeS2(bytes + position + 1));
    } else if (opcode == OP_GOTO_W || opcode == OP_JSR_W) {
      checkBranch(position, codeS4(bytes + position + 1));
    } else if (opcode == OP_TABLESWITCH || opcode == OP_LOOKUPSWITCH) {
      const int32_t table = (position + 4) / 4 * 4;
      checkBranch(position, codeS4(bytes + table));
      // The targets follow the fixed part: every four bytes, or the second four of each pair.
      const int32_t step = opcode == OP_TABLESWITCH ? 4 : 8;
      for (int32_t at = table + 12; at < position + length; at += step) checkBranch(position, codeS4(bytes + at));
    }
  }
}

void ClassFileChecker::checkBranch(int32_t position, int64_t offset) {
  if (!isInstruction(position + offset)) in.fail("a branch to no instruction");
}

bool ClassFileChecker::effect(uint32_t opcode, uint32_t index, int32_t& pops, int32_t& pushes) const {
  const bool field = opcode >= OP_GETSTATIC && opcode <= OP_PUTFIELD;
  const uint32_t tag = index >= 1 && index < count ? tags[int32_t(index)] : 0;
  const bool fitting = field           ? tag == CONSTANT_Fieldref
                       : opcode == OP_INVOKEVIRTUAL ? tag == CONSTANT_Methodref
                       : opcode == OP_INVOKEINTERFACE ? tag == CONSTANT_InterfaceMethodref
                       : opcode == OP_INVOKEDYNAMIC ? tag == CONSTANT_InvokeDynamic
                                       : tag == CONSTANT_Methodref || tag == CONSTANT_InterfaceMethodref;
  if (!fitting) return false;
  // The tag fixed whether the entry is a field's: its slots are the same for every instruction naming it.
  int32_t& known = slots[int32_t(index)];
  if (known == 0) known = referenceSlots(index, field);
  if (known < 0) return false;
  const int32_t arguments = (known - 1) >> 8;
  const int32_t result = (known - 1) & 0xFF;
  if (field) {
    pops = opcode == OP_PUTSTATIC ? result : opcode == OP_GETFIELD ? 1 : opcode == OP_PUTFIELD ? 1 + result : 0;
    pushes = opcode == OP_GETSTATIC || opcode == OP_GETFIELD ? result : 0;
    return true;
  }
  pops = arguments + (opcode == OP_INVOKESTATIC || opcode == OP_INVOKEDYNAMIC ? 0 : 1);
  pushes = result;
  return true;
}

// The stack slots of the descriptor of the NameAndType that the entry's second index names, coded as in
// `slots`: a field's type in the result slots, a method's argument and result slots.
int32_t ClassFileChecker::referenceSlots(uint32_t index, bool field) const {
  const int32_t at = bodies[int32_t(index)];
  const uint32_t nameAndType = uint32_t(data[at + 2]) << 8 | data[at + 3];
  const int32_t pair = bodies[int32_t(nameAndType)];
  DescriptorSlots types;
  // A descriptor of at most 65535 bytes has fewer than 2^17 argument slots: the code cannot overflow.
  if (!descriptorOf(uint32_t(data[pair + 2]) << 8 | data[pair + 3], !field, types)) return -1;
  return 1 + (types.arguments << 8 | types.result);
}
