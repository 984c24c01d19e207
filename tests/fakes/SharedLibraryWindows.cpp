/*
 * Wraps LoadLibraryA, GetProcAddress and FreeLibrary behind untyped handles, and turns a failed
 * load into a numbered message.
 */
#include <windows.h>

#include "fakes/SharedLibrary.h"

namespace lp::fakes {

void* OpenSharedLibrary(const char* path, std::string& error) {
  HMODULE library = LoadLibraryA(path);
  if (library == nullptr) error = "LoadLibrary failed with error " + std::to_string(GetLastError());
  return reinterpret_cast<void*>(library);
}

void* FindSharedLibrarySymbol(void* library, const char* name) {
  // GetProcAddress returns a function pointer, hence the cast to void*.
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseSharedLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

}  // namespace lp::fakes
