/*
 * Wraps dlopen, dlsym and dlclose behind untyped handles, and turns a failed load into text.
 */
#include <dlfcn.h>

#include "fakes/SharedLibrary.h"

namespace lp::fakes {

void* OpenSharedLibrary(const char* path, std::string& error) {
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  // Read before another dl call replaces the message.
  if (library == nullptr) error = dlerror();
  return library;
}

void* FindSharedLibrarySymbol(void* library, const char* name) { return dlsym(library, name); }

void CloseSharedLibrary(void* library) { dlclose(library); }

}  // namespace lp::fakes
