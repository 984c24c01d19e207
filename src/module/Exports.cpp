// The eight exported functions. Each catches every failure inside itself, logs
// it and returns a neutral value; nothing reaches the host.
#include <mutex>

#include "alerts/CommandGate.h"
#include "log/Log.h"
#include "logicprocessor/common/Released.h"
#include "logicprocessor/LogicProcessor.h"
#include "module/ModuleObjects.h"
#include "module/ProcessorRegistry.h"
#include "processor/LogicProcessorInst.h"

namespace {

using lp::LogicProcessorInst;
using lp::LogMessage;
using RegistryGuard = std::lock_guard<lp::platform::Mutex>;

// Static storage, so the pointer handed to the host stays valid after the call has returned.
constexpr char16_t kEmptyText[] = u"";

// Looks the processor of `id` (its low 16 bits) up and logs the outcome.
// Needs the registry lock. Null when there is no registry or no such id.
LogicProcessorInst* Lookup(int32_t id, bool* found = nullptr) {
  auto& state = lp::Registry();
  if (found != nullptr) *found = false;
  if (!state.registry) {
    LogMessage(lp::kLogWarning, u"Processors map not found ... failing");
    return nullptr;
  }
  // The cast keeps the low 16 bits: 65541 (0x10005) finds processor 5, and -1 finds 65535.
  const auto it = state.registry->processors.find(static_cast<uint16_t>(id));
  if (it == state.registry->processors.end()) {
    LogMessage(lp::kLogWarning, u"Processor not found ... failing");
    return nullptr;
  }
  LogMessage(lp::kLogInformation, u"Processor found ...");
  // Tells a registered id whose pointer is null from an id that is not registered, since both
  // return null.
  if (found != nullptr) *found = true;
  return it->second;
}

// The processor registered under `id`, looked up under the registry lock;
// null when there is none or the lookup failed (logged).
LogicProcessorInst* FindRegistered(int32_t id) noexcept {
  try {
    RegistryGuard lock(lp::RegistryLock());
    return Lookup(id);
  } catch (...) {
    LogMessage(lp::kLogError, u"Unexpected error when retreiving LP");
    return nullptr;
  }
}

}  // namespace

extern "C" {

LP_CORE_API int32_t InitLogicProcessor() {
  try {
    RegistryGuard lock(lp::RegistryLock());
    auto& state = lp::Registry();
    // Counted before the registry is built, so the call still counts when that allocation fails,
    // and its matching shutdown balances it.
    ++state.initCount;
    if (!state.registry) {
      LogMessage(lp::kLogInformation, u"Initializing logic processor module");
      state.registry = std::make_unique<lp::ProcessorRegistry>();
    }
  } catch (...) {
    LogMessage(lp::kLogError, u"Unexpected error when initalizing LP module");
  }
  return 0;
}

LP_CORE_API int32_t ShutDownLogicProcessor() {
  try {
    RegistryGuard lock(lp::RegistryLock());
    LogMessage(lp::kLogInformation, u"Shuting down logic processor module");
    auto& state = lp::Registry();
    --state.initCount;
    // Only the call that leaves no user ends the processors; a shutdown that
    // leaves the count above zero keeps them for the remaining users.
    if (state.registry && state.initCount <= 0) {
      // Launches still waiting are refused and counted, before the
      // processors send their last counts; the programs running end at
      // their timeouts.
      lp::CommandGate::Instance().Stop();
      // Moved out first, so the module state has no registry from here on, even when a Release
      // below raises; the next InitLogicProcessor then builds a new one.
      std::unique_ptr<lp::ProcessorRegistry> registry = std::move(state.registry);
      for (auto& [id, processor] : registry->processors) {
        if (processor != nullptr) {
          LogicProcessorInst* ending = processor;
          // Cleared before Release, so the map never holds a pointer to a processor that has
          // ended.
          processor = nullptr;
          ending->Release();
        }
      }
      registry->processors.clear();
    }
  } catch (...) {
    LogMessage(lp::kLogError, u"Unexpected error when shuting down LP module");
  }
  return 0;
}

LP_CORE_API int32_t CreateLogicProcessor(int32_t kind, int32_t* id, const char16_t* name) {
  int32_t result = LP_E_FAIL;
  try {
    RegistryGuard lock(lp::RegistryLock());
    auto& state = lp::Registry();
    if (!state.registry) {
      LogMessage(lp::kLogWarning, u"Processors map not found ... failing");
      return LP_E_FAIL;
    }
    if (id == nullptr) {
      LogMessage(lp::kLogWarning, u"No place for the processor id ... failing");
      return LP_E_FAIL;
    }
    if (state.registry->processors.size() >= lp::kProcessorIdCount) {
      LogMessage(lp::kLogWarning, u"No free processor id ... failing");
      return LP_E_FAIL;
    }
    LogMessage(lp::kLogInformation, u"LPEXP - creating processor ...");
    // Released unless it is registered.
    lp::Released<LogicProcessorInst> made(new LogicProcessorInst(name));
    made->Initialize(kind);
    const std::optional<uint16_t> newId = state.NextFreeId();
    if (!newId) {
      return LP_E_FAIL;
    }
    state.registry->processors.emplace(*newId, made.get());
    made.release();
    *id = *newId;
    LogMessage(lp::kLogInformation, u"LPEXP - Processor created ...");
    result = 0;
  } catch (...) {
    result = LP_E_FAIL;
  }
  return result;
}

LP_CORE_API void ProcessEvents(int32_t id, void* rowset) {
  LogicProcessorInst* processor = FindRegistered(id);
  if (processor == nullptr) {
    return;
  }
  try {
    processor->ProcessEvents(static_cast<EventRowset*>(rowset));
  } catch (...) {
    LogMessage(lp::kLogError, u"Unexpected error when processing events");
  }
}

LP_CORE_API const char16_t* GetAlerterString(int32_t id) {
  LogicProcessorInst* processor = FindRegistered(id);
  if (processor == nullptr) {
    return kEmptyText;
  }
  try {
    const char16_t* text = processor->GetAlerterString();
    return text == nullptr ? kEmptyText : text;
  } catch (...) {
    LogMessage(lp::kLogError, u"Unexpected error when getting alerts");
    return kEmptyText;
  }
}

// Answers 0 in every case, also for an unknown id or after a failure; only the log tells them
// apart.
LP_CORE_API int32_t ReleaseLogicProcessor(int32_t id) {
  try {
    LogMessage(lp::kLogInformation, u"Entering critical section");
    {
      // The inner block ends the lock before the "Leaving" line is logged.
      RegistryGuard lock(lp::RegistryLock());
      LogMessage(lp::kLogInformation, u"Looking up processor");
      bool found = false;
      LogicProcessorInst* processor = Lookup(id, &found);
      if (found) {
        LogMessage(lp::kLogInformation, u"Removing processor from list");
        // The registry is present here, since Lookup reports found only after checking it and the
        // lock is still held. Erasing before Release means that no later lookup can reach a
        // processor that is ending.
        lp::Registry().registry->processors.erase(static_cast<uint16_t>(id));
        if (processor != nullptr) {
          LogMessage(lp::kLogInformation, u"Calling release on processor");
          processor->Release();
        }
      }
    }
    LogMessage(lp::kLogInformation, u"Leaving critical section");
  } catch (...) {
    LogMessage(lp::kLogError, u"Unexpected error when releasing LP");
  }
  return 0;
}

LP_CORE_API void FeedAlertsTemplates(int32_t id, bool sendHtmlEmail, const char16_t* emailSubject,
                                     const char16_t* emailMessage, const char16_t* smsMessage,
                                     const char16_t* networkMessage) {
  try {
    // Unlike in ProcessEvents, the lock is held through the processor's own call, so
    // ReleaseLogicProcessor cannot remove the processor while its templates are being set.
    RegistryGuard lock(lp::RegistryLock());
    LogicProcessorInst* processor = Lookup(id);
    if (processor != nullptr) {
      processor->FeedAlertsTemplates(sendHtmlEmail, emailSubject, emailMessage, smsMessage,
                                     networkMessage);
    }
  } catch (...) {
    LogMessage(lp::kLogError, u"Unexpected error when setting alerts to LP");
  }
}

LP_CORE_API ILogicProcessor* GetLogicProcessor(int32_t id) {
  try {
    RegistryGuard lock(lp::RegistryLock());
    // Hands out the registered pointer without taking a reference here, so the registry remains
    // the owner and ReleaseLogicProcessor on the same id still releases it. Null when the id is
    // unknown.
    return Lookup(id);
  } catch (...) {
    LogMessage(lp::kLogError, u"Unexpected error when getting LP");
    return nullptr;
  }
}

}  // extern "C"
