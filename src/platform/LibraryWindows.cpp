#include <windows.h>

#include "platform/Library.h"

namespace lp::platform {

void* FindLoggingFunction(const char* name) noexcept {
  // The core imports the logging library by this name, so it is loaded.
  HMODULE library = GetModuleHandleW(L"logicprocessor_csvlog.dll");
  if (library == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(library, name));
}

}  // namespace lp::platform
