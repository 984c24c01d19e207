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

// One stored SendMonitorData report; `syslog`, when given, the totals the
// computer reported just before it.
// The command counts of one report: started, refused, could not be started.
struct CommandCounts {
  int64_t launched = 0;
  int64_t refused = 0;
  int64_t failed = 0;
};

void AddReport(std::u16string_view kind, std::u16string_view computer, int64_t rows,
               const int64_t (&archivedByLevel)[6], const SyslogCounts* syslog,
               const CommandCounts& commands);

}  // namespace lp::monitor
