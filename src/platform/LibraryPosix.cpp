#include <dlfcn.h>

#include "logicprocessor/Log.h"
#include "platform/Library.h"

namespace lp::platform {

void* FindLoggingFunction(const char* name) noexcept {
  // The object that defines WriteLogEntry for the core: a library of its
  // own, or the program itself when it exports the logging functions.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&WriteLogEntry), &info) != 0 && info.dli_fname != nullptr) {
    if (void* library = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD)) {
      // Looked up in that object and what it depends on; its handle only
      // counted one more use of a library already loaded.
      void* function = dlsym(library, name);
      dlclose(library);
      return function;
    }
  }
  // A program that exports the logging functions itself.
  if (void* program = dlopen(nullptr, RTLD_LAZY)) {
    void* function = dlsym(program, name);
    dlclose(program);
    return function;
  }
  return nullptr;
}

}  // namespace lp::platform
