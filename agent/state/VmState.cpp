/*
 * Defines the shared JVM and agent-start state from the header, and exits the process.
 */
#include "agent/state/VmState.h"

#include <cstdlib>

JavaVM* javaVm = nullptr;
jclass coreClass = nullptr;
std::atomic<bool> agentInitialized{false};
std::atomic<bool> vmDead{false};
std::atomic<uint64_t> totalExceptionsThrown{0};

void exitProcess(int32_t code) { std::exit(code); }
