#include <map>
#include <mutex>
#include <utility>

#include "TotalsRegistry.h"
#include "logicprocessor/monitor/HostCounters.h"
#include "logicprocessor/monitor/Totals.h"

namespace lp::monitor {
namespace {

struct Registry {
  std::mutex mutex;  // guards totals
  std::map<std::pair<std::u16string, std::u16string>, ComputerTotals> totals;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

void AddReport(std::u16string_view kind, std::u16string_view computer, int64_t rows,
               const int64_t (&archivedByLevel)[6], const SyslogCounts* syslog,
               const CommandCounts& commands, int64_t reports) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  auto key = std::make_pair(std::u16string(kind), std::u16string(computer));
  ComputerTotals& t = r.totals[key];
  if (t.kind.empty()) {
    t.kind = key.first;
    t.computer = key.second;
  }
  t.reports += reports;
  t.rows += rows;
  for (int i = 0; i < 6; ++i) t.archivedByLevel[i] += archivedByLevel[i];
  t.commandsLaunched += commands.launched;
  t.commandsRefused += commands.refused;
  t.commandsFailed += commands.failed;
  if (syslog != nullptr) {
    t.received += syslog->received;
    t.archived += syslog->archived;
    t.discarded += syslog->discarded;
  }
}

std::vector<ComputerTotals> GetTotals() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  std::vector<ComputerTotals> out;
  out.reserve(r.totals.size());
  for (const auto& [key, t] : r.totals) out.push_back(t);
  return out;
}

void ResetTotals() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  r.totals.clear();
}

}  // namespace lp::monitor

namespace lp::monitor {
namespace {

struct HostCounters {
  std::mutex mutex;  // guards counters
  std::map<std::string, HostCounter> counters;
};

HostCounters& TheHostCounters() {
  static HostCounters counters;
  return counters;
}

}  // namespace

void SetHostCounter(const HostCounter& counter) {
  HostCounters& c = TheHostCounters();
  std::lock_guard lock(c.mutex);
  c.counters[counter.name] = counter;
}

std::vector<HostCounter> GetHostCounters() {
  HostCounters& c = TheHostCounters();
  std::lock_guard lock(c.mutex);
  std::vector<HostCounter> all;
  for (const auto& [name, counter] : c.counters) all.push_back(counter);
  return all;
}

}  // namespace lp::monitor
