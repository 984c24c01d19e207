// The entry point of LogicProcessor.dll. The C runtime builds the module-wide
// objects (ModuleObjects.cpp) before it calls DllMain for the attach, and
// destroys them in the reverse order after DllMain has returned from the
// detach; DllMain runs the application object's start-up, whose answer
// decides whether the library loads.
#include <windows.h>

#include "module/ModuleObjects.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      // The library keeps no per-thread state that needs the thread calls.
      DisableThreadLibraryCalls(instance);
      return lp::TheApp().InitInstance() ? TRUE : FALSE;
    case DLL_PROCESS_DETACH:
      // Nothing to end before the module-wide objects are destroyed: loading
      // made no registry, processor, log or connection, and unloading ends none.
      return TRUE;
    default:
      return TRUE;
  }
}
