#include "agent/classfile/StackDepthCheck.h"

#include <cstring>

#include "agent/classfile/CodeBytes.h"
#include "agent/classfile/InstructionLengths.h"

namespace {

constexpr int32_t VARIABLE = -1;

// Slots popped and pushed by each opcode up to JSR_W (201); VARIABLE where the pool or the operands
// decide.
struct Effect {
  int8_t pops;
  int8_t pushes;
};

constexpr Effect effects[202] = {
    {0, 0},
    {0, 1},
    {0, 1},
    {0, 1},
    {0, 1},
    {0, 1},
    {0, 1},
    {0, 1},
    {0, 1},
    {0, 2},  // nop .. lconst_0
    {0, 2},
    {0, 1},
    {0, 1},
    {0, 1},
    {0, 2},
    {0, 2},
    {0, 1},
    {0, 1},
    {0, 1},
    {0, 1},  // lconst_1 .. ldc_w
    {0, 2},
    {0, 1},
    {0, 2},
    {0, 1},
    {0, 2},
    {0, 1},  // ldc2_w, loads
    {0, 1},
    {0, 1},
    {0, 1},
    {0, 1},
    {0, 2},
    {0, 2},
    {0, 2},
    {0, 2},  // iload_n, lload_n
    {0, 1},
    {0, 1},
    {0, 1},
    {0, 1},
    {0, 2},
    {0, 2},
    {0, 2},
    {0, 2},  // fload_n, dload_n
    {0, 1},
    {0, 1},
    {0, 1},
    {0, 1},  // aload_n
    {2, 1},
    {2, 2},
    {2, 1},
    {2, 2},
    {2, 1},
    {2, 1},
    {2, 1},
    {2, 1},  // array loads
    {1, 0},
    {2, 0},
    {1, 0},
    {2, 0},
    {1, 0},  // stores
    {1, 0},
    {1, 0},
    {1, 0},
    {1, 0},
    {2, 0},
    {2, 0},
    {2, 0},
    {2, 0},  // istore_n, lstore_n
    {1, 0},
    {1, 0},
    {1, 0},
    {1, 0},
    {2, 0},
    {2, 0},
    {2, 0},
    {2, 0},  // fstore_n, dstore_n
    {1, 0},
    {1, 0},
    {1, 0},
    {1, 0},  // astore_n
    {3, 0},
    {4, 0},
    {3, 0},
    {4, 0},
    {3, 0},
    {3, 0},
    {3, 0},
    {3, 0},  // array stores
    {1, 0},
    {2, 0},
    {1, 2},
    {2, 3},
    {3, 4},
    {2, 4},
    {3, 5},
    {4, 6},
    {2, 2},  // pop .. swap
    {2, 1},
    {4, 2},
    {2, 1},
    {4, 2},
    {2, 1},
    {4, 2},
    {2, 1},
    {4, 2},  // add, sub
    {2, 1},
    {4, 2},
    {2, 1},
    {4, 2},
    {2, 1},
    {4, 2},
    {2, 1},
    {4, 2},  // mul, div
    {2, 1},
    {4, 2},
    {2, 1},
    {4, 2},
    {1, 1},
    {2, 2},
    {1, 1},
    {2, 2},  // rem, neg
    {2, 1},
    {3, 2},
    {2, 1},
    {3, 2},
    {2, 1},
    {3, 2},  // shifts
    {2, 1},
    {4, 2},
    {2, 1},
    {4, 2},
    {2, 1},
    {4, 2},  // and, or, xor
    {0, 0},  // iinc
    {1, 2},
    {1, 1},
    {1, 2},
    {2, 1},
    {2, 1},
    {2, 2},
    {1, 1},
    {1, 2},
    {1, 2},  // i2l .. f2d
    {2, 1},
    {2, 2},
    {2, 1},
    {1, 1},
    {1, 1},
    {1, 1},  // d2i .. i2s
    {4, 1},
    {2, 1},
    {2, 1},
    {4, 1},
    {4, 1},  // lcmp .. dcmpg
    {1, 0},
    {1, 0},
    {1, 0},
    {1, 0},
    {1, 0},
    {1, 0},  // if<cond>
    {2, 0},
    {2, 0},
    {2, 0},
    {2, 0},
    {2, 0},
    {2, 0},
    {2, 0},
    {2, 0},  // if_icmp, if_acmp
    {0, 0},
    {0, 1},
    {0, 0},
    {1, 0},
    {1, 0},  // goto .. lookupswitch
    {1, 0},
    {2, 0},
    {1, 0},
    {2, 0},
    {1, 0},
    {0, 0},  // returns
    {VARIABLE, VARIABLE},
    {VARIABLE, VARIABLE},
    {VARIABLE, VARIABLE},
    {VARIABLE, VARIABLE},  // fields
    {VARIABLE, VARIABLE},
    {VARIABLE, VARIABLE},
    {VARIABLE, VARIABLE},
    {VARIABLE, VARIABLE},  // invokes
    {VARIABLE, VARIABLE},  // invokedynamic
    {0, 1},
    {1, 1},
    {1, 1},
    {1, 1},
    {1, 0},
    {1, 1},
    {1, 1},
    {1, 0},
    {1, 0},  // new .. monitorexit
    {VARIABLE, VARIABLE},
    {VARIABLE, 1},  // wide, multianewarray
    {1, 0},
    {1, 0},
    {0, 0},
    {0, 1},  // ifnull .. jsr_w
};
// Landmarks that a miscounted row would move.
static_assert(effects[20].pushes == 2 && effects[46].pops == 2 && effects[79].pops == 3 && effects[87].pops == 1 &&
                  effects[96].pops == 2 && effects[132].pops == 0 && effects[148].pops == 4 && effects[153].pops == 1 &&
                  effects[167].pops == 0 && effects[172].pops == 1 && effects[187].pushes == 1 &&
                  effects[197].pushes == 1 && effects[201].pushes == 1,
              "stack effects out of step with the opcodes");

// Where control may go after the instruction besides its branch targets: on to the next one.
bool fallsThrough(uint32_t opcode) {
  return !(opcode == 167 || opcode == 200 || opcode == 169 || opcode == 170 || opcode == 171 ||
           (opcode >= 172 && opcode <= 177) || opcode == 191);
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
    if (position < 0 || position >= codeLength) return false;
    int32_t& known = depths[int32_t(position)];
    if (known == depth) return true;
    if (known != -1) return false;
    known = depth;
    pending.add(int32_t(position));
    return true;
  }

  // Whether the walk stopped at a subroutine call or return, which it does not follow.
  bool metSubroutine() const { return subroutine; }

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
    if (opcode > 201 || length < 1) return false;
    if (opcode == 168 || opcode == 169 || opcode == 201 || (opcode == OPCODE_WIDE && code[position + 1] == 169)) {
      subroutine = true;
      return false;
    }
    int32_t pops = effects[opcode].pops;
    int32_t pushes = effects[opcode].pushes;
    if (opcode == OPCODE_WIDE) {
      const uint32_t modified = code[position + 1];
      pops = modified == OPCODE_IINC || modified == 169 ? 0 : effects[modified].pops;
      pushes = modified == OPCODE_IINC || modified == 169 ? 0 : effects[modified].pushes;
    } else if (opcode == 197) {
      pops = code[position + 3];
    } else if (pops == VARIABLE && !pool.effect(opcode, uint32_t(codeU2(code + position + 1)), pops, pushes)) {
      return false;
    }
    const int32_t depth = depths[position];
    if (pops > depth) return false;
    const int32_t after = depth - pops + pushes;
    if (after > maxStack) return false;
    if (fallsThrough(opcode) && !reach(position + length, after)) return false;
    if ((opcode >= 153 && opcode <= 168) || opcode == 198 || opcode == 199) {
      return reach(position + codeS2(code + position + 1), after);
    }
    if (opcode == 200 || opcode == 201) return reach(position + codeS4(code + position + 1), after);
    if (opcode == OPCODE_TABLESWITCH || opcode == OPCODE_LOOKUPSWITCH) {
      const int32_t table = (position + 4) / 4 * 4;
      if (!reach(position + codeS4(code + table), after)) return false;
      const int32_t stride = opcode == OPCODE_TABLESWITCH ? 4 : 8;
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
  YVector<int32_t> pending;
  bool subroutine = false;
};

bool hasSubroutines(const uint8_t* code, int32_t codeLength) {
  for (int32_t position = 0; position < codeLength;) {
    const uint32_t opcode = code[position];
    if (opcode == 168 || opcode == 169 || opcode == 201) return true;
    if (opcode == OPCODE_WIDE && code[position + 1] == 169) return true;
    const int32_t length = instructionLengthAt(code, codeLength, position);
    if (length < 1) return false;
    position += length;
  }
  return false;
}

}  // namespace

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
