// One translation unit, so that the objects are built in the order they are
// defined here and destroyed in the reverse order.
#include "module/ModuleObjects.h"

namespace lp {

CLogicProcessorApp::CLogicProcessorApp() { InitInstance(); }

bool CLogicProcessorApp::InitInstance() {
  // POSIX needs no start-up of its own.
  return true;
}

namespace {

const std::vector<std::u16string> emptyStringList;
CLogicProcessorApp theApp;
platform::Mutex registryLock;
platform::Mutex instanceLock;
platform::Mutex syslogArchiveLock;
platform::Mutex w3cArchiveLock;

}  // namespace

const std::vector<std::u16string>& EmptyStringList() { return emptyStringList; }
platform::Mutex& RegistryLock() { return registryLock; }
platform::Mutex& InstanceLock() { return instanceLock; }
platform::Mutex& SyslogArchiveLock() { return syslogArchiveLock; }
platform::Mutex& W3cArchiveLock() { return w3cArchiveLock; }

}  // namespace lp
