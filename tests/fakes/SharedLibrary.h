// Loading a shared library at run time: dlopen on POSIX, LoadLibrary on Windows.
#pragma once

#include <string>

namespace lp::fakes {

// The handle of the library at `path`, loaded with all its symbols resolved
// and kept to itself; null when it cannot be loaded (`error` says why).
void* OpenSharedLibrary(const char* path, std::string& error);
// The address of the exported function `name`, or null.
void* FindSharedLibrarySymbol(void* library, const char* name);
// Unloads a library that OpenSharedLibrary loaded.
void CloseSharedLibrary(void* library);

}  // namespace lp::fakes
