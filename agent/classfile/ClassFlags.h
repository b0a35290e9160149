#pragma once

#include <cstdint>

// The access flag of a class that the agent reads: an interface, whose methods a class file older than
// version 52 cannot give code.
constexpr int32_t ACC_INTERFACE = 0x0200;
