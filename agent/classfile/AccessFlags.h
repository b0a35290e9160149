#pragma once

#include <cstdint>

// The access flags of class members that the agent reads or sets.
constexpr int32_t ACC_PUBLIC = 0x0001;
constexpr int32_t ACC_PRIVATE = 0x0002;
constexpr int32_t ACC_PROTECTED = 0x0004;
constexpr int32_t ACC_STATIC = 0x0008;
constexpr int32_t ACC_BRIDGE = 0x0040;
constexpr int32_t ACC_NATIVE = 0x0100;
constexpr int32_t ACC_ABSTRACT = 0x0400;
constexpr int32_t ACC_SYNTHETIC = 0x1000;
