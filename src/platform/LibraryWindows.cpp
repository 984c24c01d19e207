#include <windows.h>

#include "platform/Library.h"

// The core's import of WriteLogEntry: the function's address in the DLL that
// exports it, as the loader bound it.
extern "C" void* __imp_WriteLogEntry;

namespace lp::platform {

void* FindLoggingFunction(const char* name) noexcept {
  HMODULE library = nullptr;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCWSTR>(__imp_WriteLogEntry), &library) == 0) {
    return nullptr;
  }
  return reinterpret_cast<void*>(GetProcAddress(library, name));
}

}  // namespace lp::platform
