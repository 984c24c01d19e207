// A fresh copy of the core library (liblogicprocessor.so, LogicProcessor.dll)
// for one test: loaded when made, unloaded when destroyed, so every test
// starts from a module that was just loaded (no registry, id counter 0, log
// closed, no connection).
//
// The library's calls to the components' factories bind to the fakes linked
// into the test executable. Tests call the eight exports through the members:
//   lp::fakes::CoreLibrary core;
//   core.InitLogicProcessor();
//   int32_t id = 0;
//   core.CreateLogicProcessor(1, &id, u"syslog");
// A test target that uses it calls lp_uses_core_library(target) in CMake,
// which builds the library first and passes its path (LP_CORE_LIBRARY).
#pragma once

#include <stdexcept>
#include <string>

#include "fakes/SharedLibrary.h"
#include "logicprocessor/LogicProcessor.h"

namespace lp::fakes {

class CoreLibrary {
 public:
#ifdef LP_CORE_LIBRARY
  CoreLibrary() : CoreLibrary(LP_CORE_LIBRARY) {}
#endif
  explicit CoreLibrary(const char* path) : handle_(OpenSharedLibrary(path, error_)) {
    if (handle_ == nullptr) {
      throw std::runtime_error(std::string("cannot load the core: ") + error_);
    }
    Bind(InitLogicProcessor, "InitLogicProcessor");
    Bind(ShutDownLogicProcessor, "ShutDownLogicProcessor");
    Bind(CreateLogicProcessor, "CreateLogicProcessor");
    Bind(ProcessEvents, "ProcessEvents");
    Bind(GetAlerterString, "GetAlerterString");
    Bind(ReleaseLogicProcessor, "ReleaseLogicProcessor");
    Bind(FeedAlertsTemplates, "FeedAlertsTemplates");
    Bind(GetLogicProcessor, "GetLogicProcessor");
  }
  ~CoreLibrary() { CloseSharedLibrary(handle_); }
  CoreLibrary(const CoreLibrary&) = delete;
  CoreLibrary& operator=(const CoreLibrary&) = delete;

  decltype(&::InitLogicProcessor) InitLogicProcessor = nullptr;
  decltype(&::ShutDownLogicProcessor) ShutDownLogicProcessor = nullptr;
  decltype(&::CreateLogicProcessor) CreateLogicProcessor = nullptr;
  decltype(&::ProcessEvents) ProcessEvents = nullptr;
  decltype(&::GetAlerterString) GetAlerterString = nullptr;
  decltype(&::ReleaseLogicProcessor) ReleaseLogicProcessor = nullptr;
  decltype(&::FeedAlertsTemplates) FeedAlertsTemplates = nullptr;
  decltype(&::GetLogicProcessor) GetLogicProcessor = nullptr;

 private:
  template <class F>
  void Bind(F& function, const char* name) {
    function = reinterpret_cast<F>(FindSharedLibrarySymbol(handle_, name));
    if (function == nullptr) {
      CloseSharedLibrary(handle_);
      throw std::runtime_error(std::string("the core does not export ") + name);
    }
  }
  std::string error_;
  void* handle_;
};

}  // namespace lp::fakes
