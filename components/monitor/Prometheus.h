// The totals as a Prometheus text-format file.
#pragma once

#include <string>
#include <vector>

#include "logicprocessor/monitor/Totals.h"

namespace lp::monitor {

// The text of the metrics for `totals` and `rules`.
std::string FormatPrometheus(const std::vector<ComputerTotals>& totals, const std::vector<RuleTotals>& rules = {});

// Replaces the file at `path` with the metrics for `totals`: written beside
// it under a temporary name, then renamed over it, so a reader sees the old
// file or the new one, never a part. Raises std::runtime_error.
void WritePrometheusFile(const std::string& path, const std::vector<ComputerTotals>& totals,
                         const std::vector<RuleTotals>& rules = {});

}  // namespace lp::monitor
