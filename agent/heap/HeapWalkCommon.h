#pragma once

#include <jvmti.h>

#include <cstdint>

#include "agent/state/Options.h"
#include "agent/support/JvmtiUtils.h"
#include "agent/support/Log.h"
#include "agent/support/YString.h"

// What the files of HeapWalk share and no other file needs: the tags of the class marking, and the checks
// and log lines of the walk.
namespace heapwalk {

constexpr jlong markedClassClass = 1;  // on the class-marking environment
constexpr jlong markedClass = 2;
constexpr jlong markedListedClass = 3;
// The main environment's tag of a mirror that stands for no class: no generation could be this high, and
// its empty low half gives it no index, so it gets no record and a reference to it reads as null.
constexpr jlong unlistedMirrorTag = jlong(0xFFFFFFFF00000000ull);

inline void check(jvmtiError error, int32_t line) { checkJvmtiError(error, "HeapWalk", line); }

inline void logStep(const char* text) { logWithMemoryUsage(YString(text)); }

inline void logCount(const char* text, int64_t count) {
  YString line(text);
  line.appendLong(count);
  logWithMemoryUsage(line);
}

// Machines whose class objects the heap iteration does not list apart are told by a hidden option, read
// once for the life of the agent.
inline bool oldIbm() {
  static const bool set = globalOptions().hasOption("_old_ibm");
  return set;
}

}  // namespace heapwalk
