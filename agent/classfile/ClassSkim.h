#pragma once

#include <cstdint>

#include "agent/support/YVector.h"

// A class file's methods read straight from its bytes, without a model: enough to tell that no editor has
// anything to do with the class, at a fraction of the cost of a check and a parse.

// One method: its access flags and its code (null and 0 without a Code attribute).
struct SkimmedMethod {
  uint32_t accessFlags;
  const uint8_t* code;
  int32_t codeLength;
};

// What a skim found.
struct ClassSkim {
  int32_t majorVersion = 0;
  uint32_t accessFlags = 0;
  YVector<SkimmedMethod> methods;
};

// Reads the bytes into `skim`. False for bytes that do not frame a class file the model reads: a tag it
// does not know, a count or a length that runs past the end, bytes after the last attribute, a Code
// attribute whose code does not fit it. True says nothing more about the class's soundness: the check
// and the parse are still the judges of a class that is to be edited.
bool skimClass(const uint8_t* data, int32_t length, ClassSkim& skim);
