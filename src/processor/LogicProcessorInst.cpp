// Construction, initialisation, destruction and release of a processor, the
// shared database connection, and the alert settings operations.
#include "processor/LogicProcessorInst.h"
#include "processor/RuleState.h"

#include <mutex>

#include "alerts/TemplateExpansion.h"
#include "evaluators/ComputerEvaluator.h"
#include "log/Log.h"
#include "module/ModuleObjects.h"
#include "platform/LocalTime.h"
#include "processor/SharedConnection.h"

namespace lp {
namespace {

using InstanceGuard = std::lock_guard<platform::Mutex>;

// Building a std::u16string from a null pointer is undefined behaviour, so the host's texts pass
// through here before they are stored or looked up.
std::u16string TextOrEmpty(const char16_t* text) { return text == nullptr ? u"" : text; }

}  // namespace

// The constinit makes the compiler refuse any SharedConnection that needs code to initialise it,
// so the object is ready whatever the order in which static objects are built.
SharedConnection& TheSharedConnection() {
  static constinit SharedConnection connection;
  return connection;
}

// A failure is logged and not raised, so the instance exists even then, possibly with an empty
// name and a null monitorDataManager.
LogicProcessorInst::LogicProcessorInst(const char16_t* processorName) {
  SharedConnection& shared = TheSharedConnection();
  try {
    InstanceGuard lock(InstanceLock());
    LogMessage(kLogInformation, u"Creating logic processor instance ...");
    // Counted before anything that can fail, so that destruction, which
    // always uncounts, keeps the count right.
    ++shared.liveInstances;
    name = TextOrEmpty(processorName);
    monitorDataManager = CreateMonitorDataManager();
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception when creating logic processor instance");
  }
}

void LogicProcessorInst::Initialize(int32_t processorKind) {
  SharedConnection& shared = TheSharedConnection();
  try {
    LogMessage(kLogInformation, u"Initializing ...");
    // Stored before the early return below: a processor that finds the connection already open
    // still needs its own kind, which ProcessEvents uses to choose between the syslog and the W3C
    // way.
    kind = static_cast<ProcessorKind>(processorKind);
    if (shared.dbAccess != nullptr) {
      return;
    }
    OpenSharedArchive(shared);
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception on init");
  }
}

LogicProcessorInst::~LogicProcessorInst() {
  SharedConnection& shared = TheSharedConnection();
  try {
    // Held until CleanUp is done, so that no constructor can count a new instance between the test
    // for the last one and the disconnect.
    InstanceGuard lock(InstanceLock());
    LogMessage(kLogInformation, u"Destroying logic processor instance ...");
    // Must come before CleanUp, which closes the database only at a count of 0. With two
    // processors, the first destruction goes from 2 to 1 and leaves the connection open, the
    // second goes from 1 to 0 and closes it.
    --shared.liveInstances;
    // Runs while the evaluators and the monitor data manager still exist; both are gone a few
    // steps later.
    SendCommandCountsLeft(*this);
    CleanUp();
    IMonitorDataManager* manager = monitorDataManager;
    monitorDataManager = nullptr;
    DestroyMonitorDataManager(manager);
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception when destroying logic processor instance");
  }
  // The members go in the reverse of their order.
}

// Takes no lock itself and relies on the destructor holding the instance lock.
void LogicProcessorInst::CleanUp() {
  SharedConnection& shared = TheSharedConnection();
  try {
    LogMessage(kLogInformation, u"Cleaning up ...");
    LogMessage(kLogInformation, u"Cleaning up evaluators ...");
    for (auto& entry : evaluatorsByName) {
      entry.second.reset();
    }
    evaluatorsByName.clear();
    // The index and the name-ordered list hold bare pointers to the evaluators just destroyed, so
    // they have to be emptied along with the map.
    evaluatorIndex.clear();
    evaluatorsInNameOrder.clear();
    EvaluatorsChanged();
    // Entries of computerNameCache may still point to the destroyed evaluators; the new generation
    // no longer matches theirs, so ProcessSyslogRows would look the evaluator up again.
    ++evaluatorsGeneration;
    if (shared.liveInstances == 0 && shared.dbAccess != nullptr) {
      LogMessage(kLogInformation, u"Disconnecting from database");
      // The exchange leaves null behind, so a recordset is released once, and that happens before
      // its connection is closed.
      if (ArchiveRecordset* recordset = shared.syslogRecordset.exchange(nullptr)) {
        recordset->Release();
      }
      if (ArchiveRecordset* recordset = shared.w3cRecordset.exchange(nullptr)) {
        recordset->Release();
      }
      shared.dbAccess->Disconnect();
      IDBAccess* access = shared.dbAccess;
      // With the pointer null, the Initialize of a later processor opens a new connection.
      shared.dbAccess = nullptr;
      access->Release();
    }
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception on cleanup logic processor");
  }
}

// The destructor is private, so an instance must come from new and ends here; the caller's pointer
// is invalid afterwards.
void LogicProcessorInst::Release() { delete this; }

// Replaces the five template settings and leaves displayValues alone. A null text is stored as an
// empty one.
void LogicProcessorInst::FeedAlertsTemplates(bool html, const char16_t* emailSubject,
                                             const char16_t* emailMessage,
                                             const char16_t* smsMessage,
                                             const char16_t* networkMessage) {
  try {
    LogFormat(kLogInformation, u"Seting alerts settings: email subj - %s, email message - %s",
              emailSubject, emailMessage);
    alertTemplates.sendHtmlEmail = html;
    alertTemplates.emailSubject = TextOrEmpty(emailSubject);
    alertTemplates.emailMessage = TextOrEmpty(emailMessage);
    alertTemplates.smsMessage = TextOrEmpty(smsMessage);
    alertTemplates.networkMessage = TextOrEmpty(networkMessage);
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception on feed alerts templates");
  }
}

void LogicProcessorInst::SetDisplayValue(const char16_t* valueName, int32_t index,
                                         const char16_t* text) {
  try {
    if (!StoreDisplayValue(alertTemplates, TextOrEmpty(valueName), index, TextOrEmpty(text))) {
      LogFormat(kLogWarning, u"Display value index %d out of range for %s ... ignored", index,
                valueName);
    }
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception on set display value");
  }
}

// The returned pointer leads into ruleStateText and holds until the next export or Release; calls
// that rewrite resultText do not disturb it. The lookup goes through evaluatorIndex and not
// GetEvaluator, so asking for an unknown computer gives an empty text and creates nothing.
const char16_t* LogicProcessorInst::ExportRuleState(const char16_t* computer) {
  try {
    ruleStateText.clear();
    auto found = evaluatorIndex.find(std::u16string(TextOrEmpty(computer)));
    if (found != evaluatorIndex.end() && found->second != nullptr) ruleStateText = WriteRuleState(*found->second);
  } catch (...) {
    ruleStateText.clear();
    LogMessage(kLogError, u"Unexpected exception on export of the rule state");
  }
  return ruleStateText.c_str();
}

// Unlike the export, this creates the computer's evaluator when there is none, and the evaluator
// stays even if the text is then refused.
bool LogicProcessorInst::ImportRuleState(const char16_t* computer, const char16_t* state) {
  try {
    ComputerEvaluator* evaluator = GetEvaluator(std::u16string(TextOrEmpty(computer)));
    if (evaluator == nullptr) return false;
    evaluator->ruleCountersToSend = true;  // a restored table may have dropped keys
    if (!ReadRuleState(*evaluator, TextOrEmpty(state))) return false;
    // Restored as if its rows had just come: the release of idle evaluators
    // after the next batch must not take it.
    MarkUsed(*this, *evaluator, platform::CurrentTime64());
    return true;
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception on import of the rule state");
    return false;
  }
}

}  // namespace lp
