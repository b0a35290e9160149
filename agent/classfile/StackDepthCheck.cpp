/*
 * Checks that a method's operand stack keeps one height at each instruction without underflowing
 * or passing `maxStack`. stackDepthFits seeds a Walk with offset 0 at depth 0 and each handler at
 * depth 1. The walk then steps through the work list: it takes the pops and pushes from the
 * effects table, from the pool for field and invoke opcodes, from the widened opcode for WIDE, or
 * from the dimension byte for MULTIANEWARRAY. It then hands the new depth to the fall-through and
 * branch targets. A subroutine instruction stops the walk, and a failure is then excused whenever
 * the code holds subroutines.
 */
#include "agent/classfile/StackDepthCheck.h"

#include <cstring>

#include "agent/classfile/CodeBytes.h"
#include "agent/classfile/InstructionLengths.h"
#include "agent/classfile/Opcodes.h"

namespace {

// Marks a count the table cannot give; step checks only `pops` for it before asking the pool, so a
// row with VARIABLE pops also needs its pushes from elsewhere.
constexpr int32_t VARIABLE = -1;

// Slots popped and pushed by each opcode up to JSR_W; VARIABLE where the pool or the operands decide.
struct Effect {
  // Checked against the row's index by rowsInStep, so a missing or misplaced row stops the build
  // instead of shifting every later effect.
  Opcode opcode;
  int8_t pops;
  int8_t pushes;
};

// Indexed by opcode value, so step reads the row with no search. Counts are in slots, with long
// and double taking two: LADD pops 4 and pushes 2, so an entry depth of 3 fails the underflow
// test.
constexpr Effect effects[OP_JSR_W + 1] = {
    {OP_NOP, 0, 0},
    {OP_ACONST_NULL, 0, 1},
    {OP_ICONST_M1, 0, 1},
    {OP_ICONST_0, 0, 1},
    {OP_ICONST_1, 0, 1},
    {OP_ICONST_2, 0, 1},
    {OP_ICONST_3, 0, 1},
    {OP_ICONST_4, 0, 1},
    {OP_ICONST_5, 0, 1},
    {OP_LCONST_0, 0, 2},
    {OP_LCONST_1, 0, 2},
    {OP_FCONST_0, 0, 1},
    {OP_FCONST_1, 0, 1},
    {OP_FCONST_2, 0, 1},
    {OP_DCONST_0, 0, 2},
    {OP_DCONST_1, 0, 2},
    {OP_BIPUSH, 0, 1},
    {OP_SIPUSH, 0, 1},
    {OP_LDC, 0, 1},
    {OP_LDC_W, 0, 1},
    {OP_LDC2_W, 0, 2},
    {OP_ILOAD, 0, 1},
    {OP_LLOAD, 0, 2},
    {OP_FLOAD, 0, 1},
    {OP_DLOAD, 0, 2},
    {OP_ALOAD, 0, 1},
    {OP_ILOAD_0, 0, 1},
    {OP_ILOAD_1, 0, 1},
    {OP_ILOAD_2, 0, 1},
    {OP_ILOAD_3, 0, 1},
    {OP_LLOAD_0, 0, 2},
    {OP_LLOAD_1, 0, 2},
    {OP_LLOAD_2, 0, 2},
    {OP_LLOAD_3, 0, 2},
    {OP_FLOAD_0, 0, 1},
    {OP_FLOAD_1, 0, 1},
    {OP_FLOAD_2, 0, 1},
    {OP_FLOAD_3, 0, 1},
    {OP_DLOAD_0, 0, 2},
    {OP_DLOAD_1, 0, 2},
    {OP_DLOAD_2, 0, 2},
    {OP_DLOAD_3, 0, 2},
    {OP_ALOAD_0, 0, 1},
    {OP_ALOAD_1, 0, 1},
    {OP_ALOAD_2, 0, 1},
    {OP_ALOAD_3, 0, 1},
    {OP_IALOAD, 2, 1},
    {OP_LALOAD, 2, 2},
    {OP_FALOAD, 2, 1},
    {OP_DALOAD, 2, 2},
    {OP_AALOAD, 2, 1},
    {OP_BALOAD, 2, 1},
    {OP_CALOAD, 2, 1},
    {OP_SALOAD, 2, 1},
    {OP_ISTORE, 1, 0},
    {OP_LSTORE, 2, 0},
    {OP_FSTORE, 1, 0},
    {OP_DSTORE, 2, 0},
    {OP_ASTORE, 1, 0},
    {OP_ISTORE_0, 1, 0},
    {OP_ISTORE_1, 1, 0},
    {OP_ISTORE_2, 1, 0},
    {OP_ISTORE_3, 1, 0},
    {OP_LSTORE_0, 2, 0},
    {OP_LSTORE_1, 2, 0},
    {OP_LSTORE_2, 2, 0},
    {OP_LSTORE_3, 2, 0},
    {OP_FSTORE_0, 1, 0},
    {OP_FSTORE_1, 1, 0},
    {OP_FSTORE_2, 1, 0},
    {OP_FSTORE_3, 1, 0},
    {OP_DSTORE_0, 2, 0},
    {OP_DSTORE_1, 2, 0},
    {OP_DSTORE_2, 2, 0},
    {OP_DSTORE_3, 2, 0},
    {OP_ASTORE_0, 1, 0},
    {OP_ASTORE_1, 1, 0},
    {OP_ASTORE_2, 1, 0},
    {OP_ASTORE_3, 1, 0},
    {OP_IASTORE, 3, 0},
    {OP_LASTORE, 4, 0},
    {OP_FASTORE, 3, 0},
    {OP_DASTORE, 4, 0},
    {OP_AASTORE, 3, 0},
    {OP_BASTORE, 3, 0},
    {OP_CASTORE, 3, 0},
    {OP_SASTORE, 3, 0},
    {OP_POP, 1, 0},
    {OP_POP2, 2, 0},
    {OP_DUP, 1, 2},
    {OP_DUP_X1, 2, 3},
    {OP_DUP_X2, 3, 4},
    {OP_DUP2, 2, 4},
    {OP_DUP2_X1, 3, 5},
    {OP_DUP2_X2, 4, 6},
    {OP_SWAP, 2, 2},
    {OP_IADD, 2, 1},
    {OP_LADD, 4, 2},
    {OP_FADD, 2, 1},
    {OP_DADD, 4, 2},
    {OP_ISUB, 2, 1},
    {OP_LSUB, 4, 2},
    {OP_FSUB, 2, 1},
    {OP_DSUB, 4, 2},
    {OP_IMUL, 2, 1},
    {OP_LMUL, 4, 2},
    {OP_FMUL, 2, 1},
    {OP_DMUL, 4, 2},
    {OP_IDIV, 2, 1},
    {OP_LDIV, 4, 2},
    {OP_FDIV, 2, 1},
    {OP_DDIV, 4, 2},
    {OP_IREM, 2, 1},
    {OP_LREM, 4, 2},
    {OP_FREM, 2, 1},
    {OP_DREM, 4, 2},
    {OP_INEG, 1, 1},
    {OP_LNEG, 2, 2},
    {OP_FNEG, 1, 1},
    {OP_DNEG, 2, 2},
    {OP_ISHL, 2, 1},
    {OP_LSHL, 3, 2},
    {OP_ISHR, 2, 1},
    {OP_LSHR, 3, 2},
    {OP_IUSHR, 2, 1},
    {OP_LUSHR, 3, 2},
    {OP_IAND, 2, 1},
    {OP_LAND, 4, 2},
    {OP_IOR, 2, 1},
    {OP_LOR, 4, 2},
    {OP_IXOR, 2, 1},
    {OP_LXOR, 4, 2},
    {OP_IINC, 0, 0},
    {OP_I2L, 1, 2},
    {OP_I2F, 1, 1},
    {OP_I2D, 1, 2},
    {OP_L2I, 2, 1},
    {OP_L2F, 2, 1},
    {OP_L2D, 2, 2},
    {OP_F2I, 1, 1},
    {OP_F2L, 1, 2},
    {OP_F2D, 1, 2},
    {OP_D2I, 2, 1},
    {OP_D2L, 2, 2},
    {OP_D2F, 2, 1},
    {OP_I2B, 1, 1},
    {OP_I2C, 1, 1},
    {OP_I2S, 1, 1},
    {OP_LCMP, 4, 1},
    {OP_FCMPL, 2, 1},
    {OP_FCMPG, 2, 1},
    {OP_DCMPL, 4, 1},
    {OP_DCMPG, 4, 1},
    {OP_IFEQ, 1, 0},
    {OP_IFNE, 1, 0},
    {OP_IFLT, 1, 0},
    {OP_IFGE, 1, 0},
    {OP_IFGT, 1, 0},
    {OP_IFLE, 1, 0},
    {OP_IF_ICMPEQ, 2, 0},
    {OP_IF_ICMPNE, 2, 0},
    {OP_IF_ICMPLT, 2, 0},
    {OP_IF_ICMPGE, 2, 0},
    {OP_IF_ICMPGT, 2, 0},
    {OP_IF_ICMPLE, 2, 0},
    {OP_IF_ACMPEQ, 2, 0},
    {OP_IF_ACMPNE, 2, 0},
    {OP_GOTO, 0, 0},
    {OP_JSR, 0, 1},
    {OP_RET, 0, 0},
    {OP_TABLESWITCH, 1, 0},
    {OP_LOOKUPSWITCH, 1, 0},
    {OP_IRETURN, 1, 0},
    {OP_LRETURN, 2, 0},
    {OP_FRETURN, 1, 0},
    {OP_DRETURN, 2, 0},
    {OP_ARETURN, 1, 0},
    {OP_RETURN, 0, 0},
    {OP_GETSTATIC, VARIABLE, VARIABLE},
    {OP_PUTSTATIC, VARIABLE, VARIABLE},
    {OP_GETFIELD, VARIABLE, VARIABLE},
    {OP_PUTFIELD, VARIABLE, VARIABLE},
    {OP_INVOKEVIRTUAL, VARIABLE, VARIABLE},
    {OP_INVOKESPECIAL, VARIABLE, VARIABLE},
    {OP_INVOKESTATIC, VARIABLE, VARIABLE},
    {OP_INVOKEINTERFACE, VARIABLE, VARIABLE},
    {OP_INVOKEDYNAMIC, VARIABLE, VARIABLE},
    {OP_NEW, 0, 1},
    {OP_NEWARRAY, 1, 1},
    {OP_ANEWARRAY, 1, 1},
    {OP_ARRAYLENGTH, 1, 1},
    {OP_ATHROW, 1, 0},
    {OP_CHECKCAST, 1, 1},
    {OP_INSTANCEOF, 1, 1},
    {OP_MONITORENTER, 1, 0},
    {OP_MONITOREXIT, 1, 0},
    {OP_WIDE, VARIABLE, VARIABLE},
    {OP_MULTIANEWARRAY, VARIABLE, 1},
    {OP_IFNULL, 1, 0},
    {OP_IFNONNULL, 1, 0},
    {OP_GOTO_W, 0, 0},
    {OP_JSR_W, 0, 1},
};

// Every row stands at its opcode.
constexpr bool rowsInStep() {
  // Runs at compile time through the static_assert below.
  for (int32_t i = 0; i <= OP_JSR_W; i++) {
    if (effects[i].opcode != i) return false;
  }
  return true;
}
static_assert(rowsInStep(), "stack effects out of step with the opcodes");

// Where control may go after the instruction besides its branch targets: on to the next one.
bool fallsThrough(uint32_t opcode) {
  // The IRETURN..RETURN range covers the six return opcodes, which lie next to each other in the
  // table.
  return !(opcode == OP_GOTO || opcode == OP_GOTO_W || opcode == OP_RET || opcode == OP_TABLESWITCH ||
           opcode == OP_LOOKUPSWITCH || (opcode >= OP_IRETURN && opcode <= OP_RETURN) || opcode == OP_ATHROW);
}

// Whether the instruction at `position` is JSR, JSR_W or RET, widened or not.
bool isSubroutineCallOrReturn(const uint8_t* code, int32_t position) {
  const uint32_t opcode = code[position];
  return opcode == OP_JSR || opcode == OP_RET || opcode == OP_JSR_W ||
         (opcode == OP_WIDE && code[position + 1] == OP_RET);
}

class Walk {
 public:
  Walk(const uint8_t* code, int32_t codeLength, int32_t maxStack)
      : code(code), codeLength(codeLength), maxStack(maxStack) {
    if (codeLength <= 0) return;
    depths.reserveForWriting(codeLength);
    std::memset(depths.data, 0xFF, sizeof(int32_t) * size_t(codeLength));  // every entry -1
    depths.size = codeLength;
  }

  // Enters `position` with `depth`: false when another path reached it with another height.
  bool reach(int64_t position, int32_t depth) {
    // A target outside the code fails the whole check. With an empty code array every reach fails
    // here, so such code never fits.
    if (position < 0 || position >= codeLength) return false;
    int32_t& known = depths[int32_t(position)];
    // A second arrival at the same height neither fails nor requeues; this is what ends the walk
    // around loops.
    if (known == depth) return true;
    // An earlier path left another height here, so paths meet with two heights.
    if (known != -1) return false;
    known = depth;
    pending.add(int32_t(position));
    return true;
  }

  // Whether the walk stopped at a subroutine call or return, which it does not follow.
  bool metSubroutine() const { return subroutine; }

  // Positions come off the end of `pending`, so the walk is depth first; it ends at the first step
  // that fails.
  bool run(const PoolStackEffects& pool) {
    while (pending.size > 0) {
      const int32_t position = pending.pop();
      if (!step(position, pool)) return false;
    }
    return true;
  }

 private:
  bool step(int32_t position, const PoolStackEffects& pool) {
    const uint32_t opcode = code[position];
    const int32_t length = instructionLengthAt(code, codeLength, position);
    // Opcodes past JSR_W have no row, and a length below 1 means the instruction could not be
    // decoded.
    if (opcode > OP_JSR_W || length < 1) return false;
    if (isSubroutineCallOrReturn(code, position)) {
      subroutine = true;
      return false;
    }
    int32_t pops = effects[opcode].pops;
    int32_t pushes = effects[opcode].pushes;
    // WIDE takes the effect of the opcode it modifies: WIDE ILOAD pushes 1 like ILOAD. IINC
    // changes no stack slot.
    if (opcode == OP_WIDE) {
      const uint32_t modified = code[position + 1];
      pops = modified == OP_IINC || modified == OP_RET ? 0 : effects[modified].pops;
      pushes = modified == OP_IINC || modified == OP_RET ? 0 : effects[modified].pushes;
    } else if (opcode == OP_MULTIANEWARRAY) {
      // The dimension byte is the pop count: three dimensions pop 3 ints and the row pushes the 1
      // array.
      pops = code[position + 3];
    } else if (pops == VARIABLE && !pool.effect(opcode, uint32_t(codeU2(code + position + 1)), pops, pushes)) {
      return false;
    }
    // Set by reach before the position was queued, so it is never -1 here.
    const int32_t depth = depths[position];
    if (pops > depth) return false;
    const int32_t after = depth - pops + pushes;
    if (after > maxStack) return false;
    if (fallsThrough(opcode) && !reach(position + length, after)) return false;
    // IFEQ through JSR covers every two-operand and one-operand compare and GOTO; the signed
    // 16-bit offset counts from the instruction's own position.
    if ((opcode >= OP_IFEQ && opcode <= OP_JSR) || opcode == OP_IFNULL || opcode == OP_IFNONNULL) {
      return reach(position + codeS2(code + position + 1), after);
    }
    if (opcode == OP_GOTO_W || opcode == OP_JSR_W) return reach(position + codeS4(code + position + 1), after);
    if (opcode == OP_TABLESWITCH || opcode == OP_LOOKUPSWITCH) {
      // The switch operands start at the next multiple of 4 after the opcode byte: position 5
      // gives 8, and position 8 gives 12.
      const int32_t table = (position + 4) / 4 * 4;
      // The first operand word is the default target.
      if (!reach(position + codeS4(code + table), after)) return false;
      const int32_t stride = opcode == OP_TABLESWITCH ? 4 : 8;
      // Past the default, TABLESWITCH keeps low and high and then its 4-byte targets start at
      // table + 12. LOOKUPSWITCH keeps the pair count and then 8-byte match and offset pairs from
      // table + 8, so table + 12 is the first pair's offset.
      for (int32_t at = table + 12; at < position + length; at += stride) {
        if (!reach(position + codeS4(code + at), after)) return false;
      }
    }
    return true;
  }

  const uint8_t* const code;
  const int32_t codeLength;
  const int32_t maxStack;
  YVector<int32_t> depths;  // per offset, -1 where no path has come yet
  // Positions reached but not yet stepped; reach queues a position only on its first arrival, so
  // each position is stepped at most once.
  YVector<int32_t> pending;
  bool subroutine = false;
};

// Scans instruction by instruction from offset 0; a length it cannot decode ends the scan as if no
// subroutine were found.
bool hasSubroutines(const uint8_t* code, int32_t codeLength) {
  for (int32_t position = 0; position < codeLength;) {
    if (isSubroutineCallOrReturn(code, position)) return true;
    const int32_t length = instructionLengthAt(code, codeLength, position);
    if (length < 1) return false;
    position += length;
  }
  return false;
}

}  // namespace

// Handlers start with the thrown exception as their one slot, so any handler needs maxStack of at
// least 1. A handler at offset 0 meets the entry's depth 0 and fails; a handler listed twice
// passes.
bool stackDepthFits(const uint8_t* code, int32_t codeLength, int32_t maxStack, const YVector<int32_t>& handlers,
                    const PoolStackEffects& pool) {
  Walk walk(code, codeLength, maxStack);
  bool fits = walk.reach(0, 0);
  for (int32_t i = 0; i < handlers.size && fits; i++) fits = maxStack >= 1 && walk.reach(handlers[i], 1);
  if (fits && walk.run(pool)) return true;
  // Code with subroutines anywhere is taken as it is; the scan for them is left to the rare code that
  // does not fit otherwise.
  return walk.metSubroutine() || hasSubroutines(code, codeLength);
}
