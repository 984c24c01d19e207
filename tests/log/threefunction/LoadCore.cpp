// Loads the core given on the command line, as a host would, and makes it
// log: prints "loaded" after the call, or why the core could not be loaded.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* core = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (core == nullptr) {
    std::printf("not loaded: %s\n", dlerror());
    return 1;
  }
  using GetAlerterString = const char16_t* (*)(int32_t id);
  auto get = reinterpret_cast<GetAlerterString>(dlsym(core, "GetAlerterString"));
  if (get == nullptr) return 1;
  get(12345);  // no such processor: logged as a warning
  std::puts("loaded");
  return 0;
}
