// A shared library on POSIX has no entry point of its own: the start-up runs
// among the library's initialisers when it is loaded. The application object
// needs no construction at run time, so it exists by then.
#include "module/ModuleObjects.h"

namespace {

[[gnu::constructor]] void StartModule() { lp::TheApp().InitInstance(); }

}  // namespace
