#pragma once

#include <jni.h>

#include <atomic>
#include <cstdint>

#include "agent/support/BZPRuntimeException.h"

// The state of the JVM and of the agent's start that every layer reads. The lifecycle (core) sets it; the
// layers below read it without reaching up to the start-up code.

// The JVM that loaded the agent last.
extern JavaVM* javaVm;
// com/brantel/runtime/Core, kept by agentInit for the life of the process.
extern jclass coreClass;
// Set once agentInit has completed.
extern std::atomic<bool> agentInitialized;
// Set at VMDeath when the agent was initialised; threads starting later get no record.
extern std::atomic<bool> vmDead;
// Exception events seen since the agent started.
extern std::atomic<uint64_t> totalExceptionsThrown;

// A step of an attach that cannot go on, such as the creation of an environment in a JVM that began to
// exit meanwhile: the attach answers `code`, and the program runs on, or ends, as it would without it.
struct AttachRefused : BZPRuntimeException {
  explicit AttachRefused(int32_t code) : code(code) {}
  int32_t code;
};

// Ends the process through the runtime library's exit.
[[noreturn]] void exitProcess(int32_t code);
