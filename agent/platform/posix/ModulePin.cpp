#include "agent/platform/ModulePin.h"

#include <dlfcn.h>

bool pinAgentModule() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&pinAgentModule), &info) == 0 || info.dli_fname == nullptr) return false;
  // RTLD_NOLOAD takes the module already loaded; RTLD_NODELETE keeps it past every dlclose. The
  // reference this call adds is never given back.
  return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}
