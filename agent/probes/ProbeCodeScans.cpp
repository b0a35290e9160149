/*
 * Scans and rewrites a method's bytecode for the probe weaver. Each scan walks instructions from
 * offset 0 with instructionLengthAt and stops at the first length below 1. collectStoredLocals
 * produces the slot list that emitParameterCopies uses to decide which of `this` and the arguments
 * the prologue copies into fresh locals. insertReturnBlocks first builds an old-to-new position
 * map and relocates branch operands in a copy of the old code. It then scatters bytes and blocks
 * into a new array and hands the same map to the attribute's offset, frame and local-variable
 * remapping.
 */
#include "agent/probes/ProbeCodeScans.h"

#include <memory>

#include "agent/classfile/ClassFile.h"
#include "agent/classfile/CodeAttribute.h"
#include "agent/classfile/CodeBytes.h"
#include "agent/classfile/ConstructorCall.h"
#include "agent/classfile/ConstantReferences.h"
#include "agent/classfile/InstructionLengths.h"
#include "agent/classfile/LocalVariableTableAttribute.h"
#include "agent/classfile/MethodInfo.h"
#include "agent/classfile/OffsetTable.h"
#include "agent/classfile/Opcodes.h"
#include "agent/classfile/VerificationType.h"
#include "agent/instrumentation/ByteCodeGenerator.h"
#include "agent/probes/ProbeRegistry.h"
#include "agent/support/FatalError.h"

namespace {

// The JVM's bound on a method's code length; insertReturnBlocks refuses any layout that, together
// with the other blocks, would reach it.
constexpr int64_t CODE_LENGTH_LIMIT = 0x10000;

// The six typed and void return opcodes are consecutive, so one range test covers them; ATHROW is
// not a return here.
bool isReturn(uint8_t opcode) { return opcode >= OP_IRETURN && opcode <= OP_RETURN; }

// Every branch and switch operand of well-formed code, as the relocation needs them.
void collectBranches(const uint8_t* code, int32_t length, OffsetTable& branches) {
  int32_t position = 0;
  while (position < length) {
    const int32_t size = instructionLengthAt(code, length, position);
    // A length below 1 means an undefined opcode or an instruction running past the end; the
    // operands collected before it stay in `branches`.
    if (size < 1) return;
    addBranchOperands(branches, code, position);
    position += size;
  }
}

void addSlot(YVector<int32_t>& stored, int32_t slot) {
  // The linear search keeps `stored` free of duplicates, as isStoredSlot and the header's "each
  // once" expect.
  if (!isStoredSlot(stored, slot)) stored.add(slot);
}

// Whether a callback reads argument `argument`.
bool callbacksRead(const ProbeDescriptor& probe, int32_t argument) {
  const CallbackParameterList* lists[] = {probe.enterParameters.get(), probe.returnParameters.get(),
                                          probe.exceptionParameters.get()};
  for (const CallbackParameterList* list : lists) {
    if (list == nullptr) continue;
    for (int32_t i = 0; i < list->size; i++) {
      const CallbackParameter& parameter = (*list)[i];
      if (parameter.kind == CallbackParameter::KIND_PARAMS) return true;
      // Callback parameter indexes count from 1, so index 1 reads argument 0; KIND_PARAMS reads
      // every argument at once.
      if (parameter.kind == CallbackParameter::KIND_PARAM && parameter.index - 1 == argument) return true;
    }
  }
  return false;
}

bool callbacksTakeThis(const ProbeDescriptor& probe) {
  const CallbackParameterList* lists[] = {probe.enterParameters.get(), probe.returnParameters.get(),
                                          probe.exceptionParameters.get()};
  for (const CallbackParameterList* list : lists) {
    if (list == nullptr) continue;
    for (int32_t i = 0; i < list->size; i++) {
      if ((*list)[i].kind == CallbackParameter::KIND_THIS) return true;
    }
  }
  return false;
}

void remapLocals(LocalVariableEntries* table, const int32_t* map, int32_t oldLength, int32_t newLength) {
  if (table != nullptr) remapLocalVariables(table->getEntries(), map, oldLength, newLength);
}

}  // namespace

bool isWalkableCode(const uint8_t* code, int32_t length) {
  if (code == nullptr || length < 1) return false;
  int32_t position = 0;
  while (position < length) {
    const int32_t size = instructionLengthAt(code, length, position);
    if (size < 1) return false;
    position += size;
  }
  return true;
}

bool isStoredSlot(const YVector<int32_t>& stored, int32_t slot) {
  for (int32_t i = 0; i < stored.size; i++) {
    if (stored[i] == slot) return true;
  }
  return false;
}

bool isArgumentStored(const YVector<int32_t>& stored, int32_t slot, const YString& type) {
  // A long argument at slot 2 counts as stored when the code writes only slot 3.
  return isStoredSlot(stored, slot) || (slotsOfType(type) == 2 && isStoredSlot(stored, slot + 1));
}

void collectStoredLocals(const CodeAttribute& code, YVector<int32_t>& stored) {
  const uint8_t* bytes = code.getCode();
  const int32_t length = code.getCodeLength();
  int32_t position = 0;
  while (position < length) {
    const int32_t size = instructionLengthAt(bytes, length, position);
    if (size < 1) return;
    int32_t slots = 0;
    // storedSlotAt returns the first slot written and sets `slots` to how many are written, 0 for
    // an instruction that stores nothing.
    const int32_t slot = storedSlotAt(bytes, position, slots);
    for (int32_t i = 0; i < slots; i++) addSlot(stored, slot + i);
    position += size;
  }
}

void emitParameterCopies(CallbackBlockContext& context, ByteCodeGenerator& prologue, const YVector<int32_t>& stored,
                         bool isConstructor) {
  CodeAttribute& code = *context.code;
  ClassFile& classFile = *context.classFile;
  // These are the defaults: static methods have no `this`, and instance methods read it straight
  // from slot 0 unless the copy below replaces it.
  context.thisLocal = context.isStatic ? -1 : 0;
  const bool needsThis = callbacksTakeThis(*context.probe) || context.instanceOfClass >= 0;
  // A copy is needed only when something reads `this` and the method itself overwrites slot 0.
  if (!context.isStatic && needsThis && isStoredSlot(stored, 0)) {
    // Before the super() call `this` is uninitialised, and only there; the copy becomes this class's type
    // once the call has run.
    const VerificationType type = isConstructor ? VerificationType(ITEM_UninitializedThis, classFile.getThisClassIndex())
                                                : VerificationType(ITEM_Object, classFile.getThisClassIndex());
    context.thisLocal = code.addLocal(type, true);
    prologue.emitLoadLocal(0);
    prologue.emitStoreLocal(context.thisLocal);
  }
  // Every argument starts at its own slot; only the copied ones are redirected below.
  context.argumentLocals = context.argumentSlots;
  for (int32_t i = 0; i < context.argumentTypes.size; i++) {
    const YString& type = context.argumentTypes[i];
    // Arguments that no callback reads, or that the method never writes, keep being read from
    // their original slots.
    if (!callbacksRead(*context.probe, i) || !isArgumentStored(stored, context.argumentSlots[i], type)) continue;
    const int32_t copy = code.addLocal(VerificationType::fromDescriptor(type, classFile), true);
    emitLoadOfType(prologue, type, context.argumentSlots[i]);
    emitStoreOfType(prologue, type, copy);
    context.argumentLocals[i] = copy;
  }
}

// For "(IJLjava/lang/String;)V" the slots are 1 + 2 + 1 = 4.
int32_t countArgumentSlots(const YString& descriptor) {
  YVector<YString> types;
  parseArgumentTypes(descriptor, types);
  int32_t slots = 0;
  for (int32_t i = 0; i < types.size; i++) slots += slotsOfType(types[i]);
  return slots;
}

bool branchCrosses(const uint8_t* code, int32_t length, int32_t position) {
  OffsetTable branches;
  collectBranches(code, length, branches);
  for (int32_t i = 0; i < branches.size(); i++) {
    const int32_t source = branches.getOffset(i);
    const uint8_t* operand = code + branches.getOperandPosition(i);
    // An entry flagged 1 has a 16-bit offset and the others a 32-bit one; the sum is taken in 64
    // bits so that a large offset cannot overflow.
    const int64_t target = source + int64_t(branches.getFlag(i) == 1 ? codeS2(operand) : codeS4(operand));
    // A branch crosses when exactly one of source and target lies before `position`: with position
    // 10, a branch from 4 to 12 crosses, while one from 12 to 15 does not.
    if ((source < position) != (target < position)) return true;
  }
  return false;
}

bool relocateBranches(uint8_t* code, int32_t length, const int32_t* map) {
  OffsetTable branches;
  collectBranches(code, length, branches);
  // relocateBranchOffsets rewrites the operands in place from the collected positions.
  return relocateBranchOffsets(branches, code, length, map);
}

bool insertReturnBlocks(ClassFile& classFile, CodeAttribute& code, const ByteCodeGenerator& block,
                        int32_t constructorCallEnd, int32_t otherBlocksLength, const YString& returnType) {
  const int32_t oldLength = code.getCodeLength();
  YVector<uint8_t> oldCode;
  // Work happens on this copy, so the attribute keeps its old code until every check below has
  // passed.
  oldCode.addRange(code.getCode(), oldLength);
  const int32_t blockLength = block.getLength();

  // The map: every position after a return moves by one more block; a return keeps its block's start.
  YVector<int32_t> map(oldLength + 1);
  YVector<int32_t> returns;
  int32_t inserted = 0;
  int32_t position = 0;
  while (position < oldLength) {
    const int32_t size = instructionLengthAt(oldCode.data, oldLength, position);
    if (size < 1) return false;
    // The bytes of each instruction are shifted by the total length of the blocks inserted before
    // it.
    for (int32_t i = 0; i < size; i++) map.add(position + i + inserted);
    // With block length 5 and a return at 10, map[10] stays 10 for the block's start, the block
    // fills 10–14, the return lands at 15, and old 11 maps to 16.
    if (isReturn(oldCode[position])) {
      returns.add(position);
      inserted += blockLength;
      for (int32_t i = 1; i < size; i++) map[position + i] += blockLength;
    }
    position += size;
  }
  const int32_t newLength = oldLength + inserted;
  // Summing in 64 bits keeps a large otherBlocksLength from wrapping.
  if (int64_t(newLength) + otherBlocksLength >= CODE_LENGTH_LIMIT) return false;
  OffsetTable branches;
  collectBranches(oldCode.data, oldLength, branches);
  // The relocation runs on the old copy before anything is written back, so a 16-bit operand that
  // no longer fits leaves the method untouched.
  if (!relocateBranchOffsets(branches, oldCode.data, oldLength, map.data)) return false;

  // At least one byte is allocated, so the array is never zero-sized.
  std::unique_ptr<uint8_t[]> newCode(new uint8_t[size_t(newLength > 0 ? newLength : 1)]);
  // Every old byte goes to its mapped position; each block's bytes are filled in by the next loop.
  for (int32_t i = 0; i < oldLength; i++) newCode[map[i]] = oldCode[i];
  for (int32_t i = 0; i < returns.size; i++) {
    const int32_t start = map[returns[i]];
    block.copyCode(newCode.get() + start);
    // The return opcode itself goes directly after its block, one position past the block's start.
    newCode[start + blockLength] = oldCode[returns[i]];
  }
  code.setCode(newCode.get(), newLength);
  code.relocateOffsets(map.data, oldLength);
  // Where a block's guard lands only the return remains: the value on the stack, no local needed beyond
  // those that hold everywhere.
  const VerificationType valueType = VerificationType::fromDescriptor(returnType, classFile);
  // This is the new offset just before the first instruction that follows the constructor call; it
  // stays -1 when no such call is given.
  const int32_t initOffset = constructorCallEnd > 0 ? map[constructorCallEnd] - 1 : -1;
  for (int32_t i = 0; i < returns.size; i++) {
    code.insertFramesForCode(block.getBranchTargets(), map[returns[i]], valueType, initOffset, true, nullptr);
  }
  code.increaseMaxStack(4);
  // Both local-variable tables have their start and length ranges moved with the same map.
  remapLocals(code.getLocalVariableTable(), map.data, oldLength, newLength);
  remapLocals(code.getLocalVariableTypeTable(), map.data, oldLength, newLength);
  return true;
}
