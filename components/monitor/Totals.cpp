/*
 * Adds up counters in process-wide maps and hands out copies of them. Reports go into one
 * registry, where a hash index finds a computer's entry while an ordered map owns it and gives the
 * order of the output; rule counters lie in another map under the same mutex. Host counters live
 * apart under a mutex of their own and are replaced rather than added to, so ResetTotals leaves
 * them alone.
 */
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "TotalsRegistry.h"
#include "logicprocessor/monitor/HostCounters.h"
#include "logicprocessor/monitor/Totals.h"

namespace lp::monitor {
namespace {

// Orders (kind, computer) keys, also against a pair of views, so that a
// report of a computer already counted allocates nothing to find it.
struct KindComputerLess {
  using is_transparent = void;
  // Kinds are compared first, computers only where the kinds are equal: ("Syslog", "b") comes
  // before ("W3C", "a").
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::pair<std::u16string_view, std::u16string_view>(a.first, a.second) <
           std::pair<std::u16string_view, std::u16string_view>(b.first, b.second);
  }
};

struct Registry {
  std::mutex mutex;  // guards totals
  std::map<std::pair<std::u16string, std::u16string>, ComputerTotals, KindComputerLess> totals;
  // The same totals hashed by kind, '\0', computer: the lookup of every
  // report (the map gives their order). Changed with the map.
  std::unordered_map<std::u16string, ComputerTotals*> index;
  // Shared by all threads, so it is touched only with the mutex held; it keeps its capacity
  // between calls.
  std::u16string key;  // reused for every lookup
  std::map<std::tuple<std::u16string, std::u16string, std::u16string>, RuleTotals> rules;  // guarded too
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
  r.key.assign(kind);
  // The separator keeps different pairs apart: without it "ab" + "c" and "a" + "bc" would give the
  // same key.
  r.key.push_back(u'\0');
  r.key.append(computer);
  auto found = r.index.find(r.key);
  if (found == r.index.end()) {
    auto [total, added] = r.totals.try_emplace(std::make_pair(std::u16string(kind), std::u16string(computer)));
    try {
      // The index may hold a plain pointer because a std::map never moves its entries when others
      // are added or erased.
      found = r.index.emplace(r.key, &total->second).first;
    } catch (...) {
      // Takes the new entry out again, so that the map and the index hold the same computers after
      // a failure too.
      if (added) r.totals.erase(total);
      throw;
    }
  }
  ComputerTotals& t = *found->second;
  if (t.kind.empty()) {
    t.kind = kind;
    t.computer = computer;
  }
  t.reports += reports;
  t.rows += rows;
  for (int i = 0; i < 6; ++i) t.archivedByLevel[i] += archivedByLevel[i];
  t.commandsLaunched += commands.launched;
  t.commandsRefused += commands.refused;
  t.commandsFailed += commands.failed;
  // Null leaves the three syslog totals as they were; the other counts are added either way.
  if (syslog != nullptr) {
    t.received += syslog->received;
    t.archived += syslog->archived;
    t.discarded += syslog->discarded;
  }
}

void AddRuleReport(std::u16string_view kind, std::u16string_view computer, std::u16string_view rule,
                   int64_t suppressed, int64_t keysDropped) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  auto key = std::make_tuple(std::u16string(kind), std::u16string(computer), std::u16string(rule));
  // Makes an entry with zero counts at the rule's first report; its names are filled in just
  // below.
  RuleTotals& t = r.rules[key];
  if (t.rule.empty()) {
    t.kind = std::get<0>(key);
    t.computer = std::get<1>(key);
    t.rule = std::get<2>(key);
  }
  t.suppressed += suppressed;
  t.keysDropped += keysDropped;
}

std::vector<RuleTotals> GetRuleTotals() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  std::vector<RuleTotals> out;
  out.reserve(r.rules.size());
  for (const auto& [key, t] : r.rules) out.push_back(t);
  return out;
}

std::vector<ComputerTotals> GetTotals() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  std::vector<ComputerTotals> out;
  out.reserve(r.totals.size());
  // Copied under the lock, so the caller's list is a consistent snapshot that later reports do not
  // change.
  for (const auto& [key, t] : r.totals) out.push_back(t);
  return out;
}

void ResetTotals() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  // The index points into the map, so both are emptied under one lock.
  r.index.clear();
  r.totals.clear();
  r.rules.clear();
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
  // Replaces the whole entry, value included: setting 5 and then 7 leaves 7, not 12.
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
