// Running totals per computer of every monitor report this process stored,
// for the host's summary. Totals of all monitor data managers add up here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "logicprocessor/Export.h"

namespace lp::monitor {

struct ComputerTotals {
  std::u16string kind;      // "Syslog" or "W3C", as the reports name it
  std::u16string computer;
  int64_t reports = 0;      // SendMonitorData reports stored
  int64_t rows = 0;         // their rows counts added up
  // From SendSyslogTotals (syslog computers only).
  int64_t received = 0;
  int64_t archived = 0;
  int64_t discarded = 0;
  // Archived rows per alert level: [0] other levels, [1] to [5] levels 1 to 5.
  int64_t archivedByLevel[6] = {0, 0, 0, 0, 0, 0};
  // The commands of the computer's rules (reports of version 2 on).
  int64_t commandsLaunched = 0;  // programs started
  int64_t commandsRefused = 0;   // launches refused by the limits of commands
  int64_t commandsFailed = 0;    // programs that could not be started
};

// The counters of one rule of one computer (SendRuleCounters), added up.
struct RuleTotals {
  std::u16string kind;  // "Syslog" or "W3C"
  std::u16string computer;
  std::u16string rule;
  int64_t suppressed = 0;   // firings whose alerts and command were suppressed
  int64_t keysDropped = 0;  // keys dropped by full key tables
};

// Every rule reported so far, ordered by kind, computer, then rule.
LP_COMPONENT_API std::vector<RuleTotals> GetRuleTotals();

// Every computer reported so far, ordered by kind, then computer. A report
// counts once it is stored; reports held after a failure count when they are
// stored with a later batch's.
LP_COMPONENT_API std::vector<ComputerTotals> GetTotals();

// Forgets every total, those of rules included.
LP_COMPONENT_API void ResetTotals();

}  // namespace lp::monitor
