// The monitor data contract: per-computer counters reported after each batch.
//
// Conventions:
//  1. Text is UTF-16 (char16_t), only read during the call.
//  2. Results are not used by the core; failures are raised as C++
//     exceptions derived from std::exception.
//  3. The reports of one batch are the SendSyslogTotals and SendMonitorData
//     calls since the last ReportsDone; a manager may hold them until then.
//  4. Operations added after the first version of this contract have a body
//     that drops the report, so a manager written before them builds and
//     behaves unchanged.
#pragma once

#include <cstdint>

#include "logicprocessor/Export.h"
#include "logicprocessor/Types.h"

class IMonitorDataManager {
 public:
  IMonitorDataManager(const IMonitorDataManager&) = delete;
  IMonitorDataManager& operator=(const IMonitorDataManager&) = delete;

  // The totals of one syslog computer for one batch.
  virtual int32_t SendSyslogTotals(int32_t archived, const char16_t* computer, int32_t received,
                                   int32_t discarded) = 0;
  // The counters of one computer for one batch. `kind` is "Syslog" or "W3C";
  // `timestamp` is the local time of the report. With `version` 2, the
  // commands of the computer's rules since the last report: reserved1 the
  // programs started, reserved2 the launches refused by the limits of
  // commands, reserved3 the programs that could not be started (version 1
  // sent 0 in all three).
  virtual int32_t SendMonitorData(int32_t rows, int32_t archivedLevel4, int32_t archivedLevel3,
                                  int32_t archivedLevel2, int32_t archivedLevel1,
                                  int32_t archivedOtherLevel, int32_t archivedLevel5,
                                  const char16_t* kind, const char16_t* computer,
                                  int32_t reserved1, int32_t reserved2, EventTimestamp timestamp,
                                  int32_t reserved3, int32_t version) = 0;
  // Ends the reports of one batch; the core calls it once after them, also
  // when it sent none. Raises when they cannot be stored; what could not be
  // stored is kept and goes with the next batch's reports. A manager that
  // stores each report as it comes keeps this default, which does nothing.
  virtual int32_t ReportsDone() { return 0; }

  // Added operations (convention 4).

  // The counters of one rule of one computer for one batch, sent after its
  // SendMonitorData and only when one of them is not 0: `suppressed`, the
  // firings whose alerts and command its suppression held back;
  // `keysDropped`, the keys its full key tables dropped.
  virtual int32_t SendRuleCounters(const char16_t* kind, const char16_t* computer, const char16_t* rule,
                                   int32_t suppressed, int32_t keysDropped) {
    (void)kind;
    (void)computer;
    (void)rule;
    (void)suppressed;
    (void)keysDropped;
    return 0;
  }

 protected:
  IMonitorDataManager() = default;
  ~IMonitorDataManager() = default;
};

extern "C" {
// Makes a monitor data manager, or null; ended with DestroyMonitorDataManager.
LP_COMPONENT_API IMonitorDataManager* CreateMonitorDataManager();
// Ends a manager made by CreateMonitorDataManager; null is ignored.
LP_COMPONENT_API void DestroyMonitorDataManager(IMonitorDataManager* manager);
}
