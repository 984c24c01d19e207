// Links against the eight exports and checks that the loader bound them all.
#include <logicprocessor/LogicProcessor.h>

#include <cstdio>

int main() {
  // Taking an address refers to the symbol without calling it, so the program can't be linked if
  // one of the eight is missing from the library.
  const void* exports[] = {
      reinterpret_cast<const void*>(&InitLogicProcessor),
      reinterpret_cast<const void*>(&ShutDownLogicProcessor),
      reinterpret_cast<const void*>(&CreateLogicProcessor),
      reinterpret_cast<const void*>(&ProcessEvents),
      reinterpret_cast<const void*>(&GetAlerterString),
      reinterpret_cast<const void*>(&ReleaseLogicProcessor),
      reinterpret_cast<const void*>(&FeedAlertsTemplates),
      reinterpret_cast<const void*>(&GetLogicProcessor),
  };
  for (const void* function : exports) {
    if (function == nullptr) {
      std::puts("an export is missing");
      // The exit status tells whoever runs the program that the check failed.
      return 1;
    }
  }
  std::puts("eight exports bound");
  return 0;
}
