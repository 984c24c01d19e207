// One translation unit, so that the objects are built in the order they are
// defined here and destroyed in the reverse order.
#include "module/ModuleObjects.h"

namespace lp {

bool CLogicProcessorApp::InitInstance() {
  // Nothing of the library's own to start.
  return true;
}

namespace {

CLogicProcessorApp theApp;
platform::Mutex registryLock;
platform::Mutex instanceLock;

}  // namespace

CLogicProcessorApp& TheApp() { return theApp; }
platform::Mutex& RegistryLock() { return registryLock; }
platform::Mutex& InstanceLock() { return instanceLock; }

}  // namespace lp
