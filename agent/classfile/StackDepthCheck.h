#pragma once

#include <cstdint>

#include "agent/support/YVector.h"

// What an instruction that names a pool entry (a field or method reference, a dynamic call site) does to
// the operand stack, in slots; false for an entry that says nothing sensible about it.
class PoolStackEffects {
 public:
  virtual ~PoolStackEffects() = default;
  virtual bool effect(uint32_t opcode, uint32_t index, int32_t& pops, int32_t& pushes) const = 0;
};

// Whether the operand stack of the method's code, followed along every path from its start and from the
// handlers of its exception table (at `handlers`, each entered with the exception), never underflows, never grows past
// `maxStack` and has one height wherever paths meet. The code must be whole: every instruction defined and inside it,
// every branch onto an instruction. Code with subroutines (JSR, RET) is taken as it is, since their returns are not
// followed.
bool stackDepthFits(const uint8_t* code, int32_t codeLength, int32_t maxStack, const YVector<int32_t>& handlers,
                    const PoolStackEffects& pool);
