/*
 * Builds each instrumentation block in a small stack buffer from fixed-width instruction forms,
 * checks its length against the header's table, and only then copies it into the patched code. The
 * emitters share Block, the WIDE and two-byte operand helpers, and copyBlock. emitCodeBefore and
 * emitCodeAfter choose an emitter from an instruction type. The allocation-id helpers turn a
 * NEWARRAY code or a Class entry into a descriptor, then a Java name, then a method id, and
 * AllocationMethodIds caches those ids for one class.
 */
#include "agent/instrumentation/InstructionEmitters.h"

#include <cstring>

#include "agent/classfile/ClassFile.h"
#include "agent/classfile/Opcodes.h"
#include "agent/classfile/SignatureUtil.h"
#include "agent/recording/MethodStore.h"
#include "agent/support/FatalError.h"
#include "agent/support/YString.h"

namespace {

constexpr int32_t MAX_LINE = 0xFFFF;  // a u2 of the line table
// SIPUSH takes a signed 16-bit operand, so 32768 is the first line it would push as a negative
// number (-32768).
constexpr int32_t FIRST_SIPUSH_OVERFLOW = 32768;
// Brings a 10-byte exit or line call up to 12.
constexpr int32_t ALIGNED_CALL_PADDING = 2;
// Brings a 1-byte stack copy up to 4, a 5-byte local init up to 8 and a 21-byte allocation block
// up to 24.
constexpr int32_t BLOCK_TAIL_PADDING = 3;

// Every failure here is fatal; the number passed is the source line of the failed check, for the
// log.
[[noreturn]] void fail(int32_t line) { assertionFailed("assertion failed", "Patchers", line); }

[[noreturn]] void failWithNumber(const char* message, int32_t number, int32_t line) {
  YString text(message);
  text.appendLong(number);
  fatalError(text.data, "Patchers", line);
}

// One block's bytes, made on the stack and copied into the code once their length is checked.
class Block {
 public:
  void append(uint8_t byte) {
    // Going past the 32 bytes is a fatal error rather than a write beyond the array.
    if (length == capacity) fail(__LINE__);
    bytes[length++] = byte;
  }
  // A two-byte operand, big-endian.
  void appendShort(int32_t value) {
    // For 300 this appends 0x01 then 0x2C; only the low 16 bits of the value are kept.
    append(uint8_t(value >> 8));
    append(uint8_t(value));
  }
  void appendNops(int32_t count) {
    for (int32_t i = 0; i < count; i++) append(OP_NOP);
  }
  int32_t getLength() const { return length; }
  void copyCode(uint8_t* destination) const {
    // The destination is checked even for an empty block, such as emitLocalInit's block when there
    // is no local.
    if (destination == nullptr) assertionFailed("assertion failed: value is NULL", "Patchers", __LINE__);
    std::memcpy(destination, bytes, size_t(length));
  }

 private:
  static constexpr int32_t capacity = 32;  // more than the longest block
  uint8_t bytes[capacity];
  int32_t length = 0;
};

// Local operands always in the WIDE form and pool operands in two bytes, so that a block's length never
// depends on its operands.
void appendWide(Block& code, uint8_t opcode, int32_t slot) {
  // Slot 3 and slot 300 both take four bytes here, and the fixed block lengths depend on that.
  code.append(OP_WIDE);
  code.append(opcode);
  code.appendShort(slot);
}

void appendWithIndex(Block& code, uint8_t opcode, int32_t index) {
  code.append(opcode);
  code.appendShort(index);
}

void appendLinePush(Block& code, LinePush line) { appendWithIndex(code, line.opcode, line.operand); }

// Checked before the copy, so that a wrong block never writes past the room patching reserved for it.
int32_t copyBlock(const Block& code, uint8_t* buffer, int32_t position, int32_t expectedLength,
                  int32_t line) {
  // On a mismatch nothing is copied; the return is the table length, which callers add to their
  // position.
  if (code.getLength() != expectedLength) fail(line);
  code.copyCode(buffer + position);
  return expectedLength;
}

// The allocation block after its first instruction (DUP, or NOP where a copy already waits on the stack).
int32_t emitAllocationBlock(uint8_t first, int32_t initRef, uint8_t* buffer, int32_t position, int32_t allocLocal,
                            int32_t classIdConst, int32_t counterConst, LinePush line) {
  // A class-id constant must be a pool index of at least 1, the lowest valid index.
  if (initRef < 0 || classIdConst < 1) fail(__LINE__);
  Block code;
  code.append(first);
  // After the reference copy this pushes allocLocal, the class id, the line and the counter; the
  // call's int result is then stored back into allocLocal, where the method's next allocation
  // block reads it.
  appendWide(code, OP_ILOAD, allocLocal);
  appendWithIndex(code, OP_LDC_W, classIdConst);
  appendLinePush(code, line);
  appendWithIndex(code, OP_LDC2_W, counterConst);
  appendWithIndex(code, OP_INVOKESTATIC, initRef);
  appendWide(code, OP_ISTORE, allocLocal);
  code.appendNops(BLOCK_TAIL_PADDING);
  // 1+4+3+3+3+3+4 = 21 bytes plus 3 NOPs gives the 24 of allocationCallLength.
  return copyBlock(code, buffer, position, allocationCallLength, __LINE__);
}

// The allocation pseudo-method of the class whose descriptor is `descriptor`; `className` is room for its
// Java name.
int32_t allocationMethodOf(const YString& descriptor, YString& className) {
  // Fills the caller's className buffer and hands its text to getOrCreateAllocationMethod.
  descriptorToJavaTypeName(descriptor.data, className);
  return getOrCreateAllocationMethod(className.data);
}

// The descriptor of the class whose internal name is `prefix` followed by the name of the Class entry at
// `classIndex`, into `descriptor`. A Class entry holds an array descriptor or a bare internal name; the
// bare name is made a descriptor, else a class named like a type letter ("I") would come out as a
// primitive type.
void classEntryDescriptor(const ClassFile& classFile, int32_t classIndex, const char* prefix, YString& descriptor) {
  const YString& name = classFile.getClassNameAt(classIndex);
  descriptor.clear();
  descriptor.append(prefix);
  // For example, entry "java/lang/String" with prefix "[" gives "[Ljava/lang/String;"; entry "[I"
  // stays "[I" with prefix "" and becomes "[[I" with "[".
  if (name.length > 0 && name.data[0] == '[') {
    descriptor.append(name);
  } else {
    descriptor.append('L');
    descriptor.append(name);
    descriptor.append(';');
  }
}

}  // namespace

LinePush linePushFor(ClassFile& classFile, int32_t line) {
  if (line < 0 || line > MAX_LINE) fail(__LINE__);
  if (line < FIRST_SIPUSH_OVERFLOW) return LinePush{OP_SIPUSH, line};
  return LinePush{OP_LDC_W, classFile.getOrAddInteger(line)};
}

LinePush allocationLinePush(int32_t line) {
  if (line < 0 || line > MAX_LINE) fail(__LINE__);
  return LinePush{OP_SIPUSH, line};
}

int32_t emitEntryCall(int32_t entryRef, int32_t methodIdConst, int32_t counterConst, int32_t resultLocal,
                      uint8_t* buffer, int32_t position, int32_t allocLocal, bool aligned) {
  if (resultLocal < 0) fail(__LINE__);
  const bool withAllocLocal = allocLocal != -1;
  Block code;
  // allocLocal is set to -1 before the entry call, so the method's first allocation block loads
  // -1.
  if (withAllocLocal) {
    code.append(OP_ICONST_M1);
    appendWide(code, OP_ISTORE, allocLocal);
  }
  appendWithIndex(code, OP_LDC_W, methodIdConst);
  appendWithIndex(code, OP_LDC2_W, counterConst);
  appendWithIndex(code, OP_INVOKESTATIC, entryRef);
  appendWide(code, OP_LSTORE, resultLocal);
  // Two NOPs bring 18 bytes to 20; three bring 13 bytes to 16.
  if (aligned) code.appendNops(withAllocLocal ? 2 : 3);
  return copyBlock(code, buffer, position, entryCallLength(aligned, withAllocLocal), __LINE__);
}

int32_t emitLocalInit(uint8_t* buffer, int32_t position, int32_t allocLocal) {
  const bool withAllocLocal = allocLocal != -1;
  Block code;
  if (withAllocLocal) {
    code.append(OP_ICONST_M1);
    appendWide(code, OP_ISTORE, allocLocal);
    code.appendNops(BLOCK_TAIL_PADDING);
  }
  // Without a local the block is empty, and 0 bytes are written.
  return copyBlock(code, buffer, position, localInitLength(withAllocLocal), __LINE__);
}

int32_t emitExitCall(int32_t exitRef, int32_t methodIdConst, int32_t resultLocal, uint8_t* buffer,
                     int32_t position, bool aligned) {
  if (resultLocal < 0) fail(__LINE__);
  Block code;
  appendWithIndex(code, OP_LDC_W, methodIdConst);
  // The exit gets the method id and the long token that the entry block stored.
  appendWide(code, OP_LLOAD, resultLocal);
  appendWithIndex(code, OP_INVOKESTATIC, exitRef);
  if (aligned) code.appendNops(ALIGNED_CALL_PADDING);
  return copyBlock(code, buffer, position, exitCallLength(aligned), __LINE__);
}

int32_t emitThrownExit(int32_t exitRef, int32_t methodIdConst, int32_t thrownMarkConst, int32_t resultLocal,
                       uint8_t* buffer, int32_t position) {
  if (resultLocal < 0) fail(__LINE__);
  Block code;
  appendWithIndex(code, OP_LDC_W, methodIdConst);
  appendWide(code, OP_LLOAD, resultLocal);
  appendWithIndex(code, OP_LDC2_W, thrownMarkConst);
  // The exception pushed before this block sits under these operands, and ATHROW throws it again
  // after the call.
  code.append(OP_LOR);
  appendWithIndex(code, OP_INVOKESTATIC, exitRef);
  code.append(OP_ATHROW);
  return copyBlock(code, buffer, position, thrownExitLength, __LINE__);
}

int32_t emitLineCall(int32_t lineRef, LinePush line, int32_t resultLocal, uint8_t* buffer, int32_t position,
                     bool aligned) {
  if (resultLocal < 0) fail(__LINE__);
  Block code;
  appendLinePush(code, line);
  appendWide(code, OP_LLOAD, resultLocal);
  appendWithIndex(code, OP_INVOKESTATIC, lineRef);
  if (aligned) code.appendNops(ALIGNED_CALL_PADDING);
  return copyBlock(code, buffer, position, lineCallLength(aligned), __LINE__);
}

int32_t emitStackCopy(uint8_t* buffer, int32_t position, int32_t type) {
  Block code;
  switch (type) {
    case INSTRUCTION_NEW_COPY:
      code.append(OP_DUP);
      break;
    case INSTRUCTION_NEW_SWAP:
      // DUP_X1 turns ..., x, ref into ..., ref, x, ref, so after the SWAP that follows the NEW a
      // copy still lies beneath the pair.
      code.append(OP_DUP_X1);
      break;
    case INSTRUCTION_NEW_COPY_CANCELLED:
      // A NOP keeps the cancelled copy at 4 bytes, so positions computed for it do not move.
      code.append(OP_NOP);
      break;
    default:
      failWithNumber("unexpected type ", type, __LINE__);
  }
  code.appendNops(BLOCK_TAIL_PADDING);
  return copyBlock(code, buffer, position, stackCopyLength, __LINE__);
}

int32_t emitAllocationCallAfterDup(int32_t initRef, uint8_t* buffer, int32_t position, int32_t allocLocal,
                                   int32_t classIdConst, int32_t counterConst, LinePush line) {
  return emitAllocationBlock(OP_DUP, initRef, buffer, position, allocLocal, classIdConst, counterConst, line);
}

int32_t emitAllocationCall(int32_t initRef, uint8_t* buffer, int32_t position, int32_t type, int32_t allocLocal,
                           int32_t classIdConst, int32_t counterConst, LinePush line) {
  if (type != INSTRUCTION_CONSTRUCTOR_AFTER_DUP && type != INSTRUCTION_CONSTRUCTOR_AFTER_COPY) {
    failWithNumber("unexpected type ", type, __LINE__);
  }
  // Type 6 starts with a NOP because the copy made after the NEW is already on the stack.
  const uint8_t first = type == INSTRUCTION_CONSTRUCTOR_AFTER_DUP ? OP_DUP : OP_NOP;
  return emitAllocationBlock(first, initRef, buffer, position, allocLocal, classIdConst, counterConst, line);
}

int32_t emitCodeBefore(int32_t type, int32_t exitRef, int32_t lineRef, int32_t methodIdConst, int32_t resultLocal,
                       uint8_t* buffer, int32_t position, LinePush line, bool aligned) {
  switch (type) {
    case INSTRUCTION_RETURN:
      return emitExitCall(exitRef, methodIdConst, resultLocal, buffer, position, aligned);
    case INSTRUCTION_INVOKE:
      return emitLineCall(lineRef, line, resultLocal, buffer, position, aligned);
    case INSTRUCTION_NEW_COPY:
    case INSTRUCTION_NEW_COPY_CANCELLED:
    case INSTRUCTION_ARRAY:
    case INSTRUCTION_CONSTRUCTOR_AFTER_DUP:
    case INSTRUCTION_CONSTRUCTOR_AFTER_COPY:
    case INSTRUCTION_NEW_SWAP:
      // These types get nothing before the instruction and shift no code.
      return 0;
    default:
      failWithNumber("Illegal instruction type: ", type, __LINE__);
  }
}

void emitCodeAfter(int32_t type, int32_t initRef, uint8_t* buffer, int32_t position, int32_t allocLocal,
                   int32_t classIdConst, int32_t counterConst, LinePush line) {
  switch (type) {
    case INSTRUCTION_NEW_COPY:
    case INSTRUCTION_NEW_COPY_CANCELLED:
    case INSTRUCTION_NEW_SWAP:
      // Lengths are not returned here; callers go by the table lengths.
      emitStackCopy(buffer, position, type);
      return;
    case INSTRUCTION_ARRAY:
      emitAllocationCallAfterDup(initRef, buffer, position, allocLocal, classIdConst, counterConst, line);
      return;
    case INSTRUCTION_CONSTRUCTOR_AFTER_DUP:
    case INSTRUCTION_CONSTRUCTOR_AFTER_COPY:
      emitAllocationCall(initRef, buffer, position, type, allocLocal, classIdConst, counterConst, line);
      return;
    case INSTRUCTION_RETURN:
    case INSTRUCTION_INVOKE:
      return;
    default:
      failWithNumber("Illegal instruction type: ", type, __LINE__);
  }
}

int32_t getArrayAllocationMethodId(int32_t typeCode) {
  // NEWARRAY's codes from T_BOOLEAN (4) to T_LONG (11).
  static const char* const descriptors[] = {"[Z", "[C", "[F", "[D", "[B", "[S", "[I", "[J"};
  constexpr int32_t FIRST_CODE = 4;
  constexpr int32_t LAST_CODE = 11;
  if (typeCode < FIRST_CODE || typeCode > LAST_CODE) failWithNumber("unexpected primitive type: ", typeCode, __LINE__);
  YString className;
  return allocationMethodOf(YString(descriptors[typeCode - FIRST_CODE]), className);
}

int32_t getClassAllocationMethodId(const ClassFile& classFile, int32_t classIndex, const char* prefix) {
  YString descriptor;
  YString className;
  classEntryDescriptor(classFile, classIndex, prefix, descriptor);
  return allocationMethodOf(descriptor, className);
}

int32_t AllocationMethodIds::ofArray(int32_t typeCode) {
  // Codes outside 4 to 11 skip the cache and end in the fatal check.
  if (typeCode < 4 || typeCode > 11) return getArrayAllocationMethodId(typeCode);
  int32_t& id = byTypeCode[typeCode - 4];
  // 0 marks a code that has not been looked up yet.
  if (id == 0) id = getArrayAllocationMethodId(typeCode);
  return id;
}

int32_t AllocationMethodIds::ofClass(const ClassFile& classFile, int32_t classIndex, bool arrayOf) {
  // Class entry 7 takes slot 14, or slot 15 when the array of that class is asked for.
  const int32_t slot = 2 * classIndex + (arrayOf ? 1 : 0);
  // An index below 1, or a slot that comes out negative, bypasses the cache and uses local
  // buffers.
  if (classIndex < 1 || slot < 0) return getClassAllocationMethodId(classFile, classIndex, arrayOf ? "[" : "");
  byClassEntry.growTo(slot);
  if (byClassEntry.data[slot] == 0) {
    // The member buffers are reused across look-ups, so a cached class needs no text building.
    classEntryDescriptor(classFile, classIndex, arrayOf ? "[" : "", descriptor);
    byClassEntry.data[slot] = allocationMethodOf(descriptor, className);
  }
  return byClassEntry.data[slot];
}
