// Counters the host keeps beside the engine's totals (alert delivery:
// messages delivered, refused, waiting...), written into the Prometheus file
// with them (docs/archive.md, docs/delivery.md).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "logicprocessor/Export.h"

namespace lp::monitor {

struct HostCounter {
  std::string name;  // a Prometheus metric name, "logicprocessor_..._total"
  std::string help;
  bool gauge = false;  // a value that goes down too (waiting messages)
  int64_t value = 0;
};

// Sets the counter `counter.name` (made at its first setting). Safe from any thread.
LP_COMPONENT_API void SetHostCounter(const HostCounter& counter);

// Every counter set so far, by name.
LP_COMPONENT_API std::vector<HostCounter> GetHostCounters();

}  // namespace lp::monitor
