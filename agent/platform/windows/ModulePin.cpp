#include "agent/platform/ModulePin.h"

#include <windows.h>

// Pins the module holding this function, so it stays loaded until the process ends, whatever frees
// it later.
bool pinAgentModule() {
  HMODULE module = nullptr;
  return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            reinterpret_cast<LPCSTR>(&pinAgentModule), &module) != 0;
}
