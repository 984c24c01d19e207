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
void AddReport(std::u16string_view kind, std::u16string_view computer, int64_t rows,
               const int64_t (&archivedByLevel)[6], const SyslogCounts* syslog);

}  // namespace lp::monitor
