// The process-wide totals behind Totals.h, as the managers add to them.
#pragma once

#include <cstdint>
#include <string_view>

namespace lp::monitor {

struct SyslogCounts {
  int64_t archived = 0;
  int64_t received = 0;
  int64_t discarded = 0;
};

// The command counts of one report: started, refused, could not be started.
struct CommandCounts {
  int64_t launched = 0;
  int64_t refused = 0;
  int64_t failed = 0;
};

// Stored reports of one computer: `reports` SendMonitorData reports (0 or
// 1) with their rows, levels and command counts; `syslog`, when given, its
// stored totals.
void AddReport(std::u16string_view kind, std::u16string_view computer, int64_t rows,
               const int64_t (&archivedByLevel)[6], const SyslogCounts* syslog,
               const CommandCounts& commands, int64_t reports);

// One SendRuleCounters report.
void AddRuleReport(std::u16string_view kind, std::u16string_view computer, std::u16string_view rule,
                   int64_t suppressed, int64_t keysDropped);

}  // namespace lp::monitor
