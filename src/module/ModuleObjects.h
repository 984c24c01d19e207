// The module-wide objects that exist while the library is loaded: the
// application object and the two locks.
//
// They are built when the library is loaded, in this order: the application
// object, the registry lock, the instance lock; and destroyed in the reverse
// order when it is unloaded. Loading builds nothing else: no registry,
// processor, log or database connection.
//
// Lock order: the registry lock before the instance lock. A batch's store
// takes neither: the archive recordsets take stores from several threads at
// once.
#pragma once

#include "platform/Mutex.h"

namespace lp {

// The application object. It exists for the platform's sake and holds no state.
// The platform's entry point of the library (ModuleEntry*.cpp) runs its
// start-up when the library is loaded.
class CLogicProcessorApp {
 public:
  constexpr CLogicProcessorApp() = default;
  // The platform's default start-up; reports success.
  bool InitInstance();
};

// The application object of the loaded library.
CLogicProcessorApp& TheApp();

// Guards the processor registry, the id counter and the initialisation count.
platform::Mutex& RegistryLock();
// Guards the live-instance count, the construction and destruction of
// processors and the dropping of the shared database connection.
platform::Mutex& InstanceLock();

}  // namespace lp
