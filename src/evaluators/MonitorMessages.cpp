// The counters of each computer, reported to the monitor data manager after
// every batch and then reset.
#include <ctime>

#include "evaluators/ComputerEvaluator.h"
#include "log/Log.h"
#include "platform/LocalTime.h"
#include "processor/LogicProcessorInst.h"

namespace lp {
namespace {

constexpr uint16_t kUnknownTimeField = 0xFFFF;

// The local time of the report. A field whose conversion fails takes its
// default: 0 for the date fields, all bits set for the time fields.
EventTimestamp ReportTimestamp() {
  EventTimestamp timestamp{0, 0, 0, kUnknownTimeField, kUnknownTimeField, kUnknownTimeField, 0};
  std::tm local{};
  if (platform::LocalTime64(platform::CurrentTime64(), local)) {
    timestamp.year = static_cast<int16_t>(local.tm_year + 1900);
    timestamp.month = static_cast<uint16_t>(local.tm_mon + 1);
    timestamp.day = static_cast<uint16_t>(local.tm_mday);
    timestamp.hour = static_cast<uint16_t>(local.tm_hour);
    timestamp.minute = static_cast<uint16_t>(local.tm_min);
    timestamp.second = static_cast<uint16_t>(local.tm_sec);
  }
  return timestamp;
}

void ResetCounters(ComputerEvaluator& e) {
  e.rowsReceived = 0;
  e.rowsArchived = 0;
  e.rowsDiscarded = 0;
  e.archivedLevel4 = 0;
  e.archivedLevel3 = 0;
  e.archivedLevel2 = 0;
  e.archivedLevel1 = 0;
  e.archivedOtherLevel = 0;
  e.archivedLevel5 = 0;
}

}  // namespace

void SendComputerMonitorMessages(ComputerEvaluator& e) {
  try {
    LogMessage(kLogInformation, u"Sending monitor messages for one computer");
    const EventTimestamp timestamp = ReportTimestamp();
    // A processor whose monitor data manager could not be made has nobody to
    // report to; its counters are still reset so that they stay per batch.
    if (e.monitorDataManager != nullptr) {
      if (e.processorKind == 1) {
        if (e.rowsReceived >= 1) {
          e.monitorDataManager->SendSyslogTotals(e.rowsArchived, e.computerName.c_str(),
                                                 e.rowsReceived, e.rowsDiscarded);
        }
        e.monitorDataManager->SendMonitorData(
            e.rowsReceived - e.rowsDiscarded, e.archivedLevel4, e.archivedLevel3, e.archivedLevel2,
            e.archivedLevel1, e.archivedOtherLevel, e.archivedLevel5, u"Syslog",
            e.computerName.c_str(), 0, 0, timestamp, 0, 1);
      } else {
        e.monitorDataManager->SendMonitorData(
            e.rowsReceived, e.archivedLevel4, e.archivedLevel3, e.archivedLevel2, e.archivedLevel1,
            e.archivedOtherLevel, e.archivedLevel5, u"W3C", e.computerName.c_str(), 0, 0,
            timestamp, 0, 1);
      }
    }
    LogMessage(kLogInformation, u"Reseting computer stats ...");
    ResetCounters(e);
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception when sending monitor messages.");
  }
}

void SendMonitorMessages(LogicProcessorInst& processor) {
  LogMessage(kLogInformation, u"Sending monitor messages");
  try {
    for (auto& [computerName, evaluator] : processor.evaluatorsByName) {
      if (evaluator != nullptr) SendComputerMonitorMessages(*evaluator);
    }
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception on sending monitor messages");
  }
}

}  // namespace lp
