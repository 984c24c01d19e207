/*
 * Keeps the state that the fakes share, and the queries by which tests look at it afterwards. A
 * fake records its call, then asks FaultPlan whether this one has to raise; tests read the records
 * back as copies. World's methods take its recursive mutex, so a caller that already holds it can
 * use them. FaultPlan has a mutex of its own, which Reset takes inside World's, so code holding
 * the plan's mutex must not go for World's.
 */
#include "fakes/FakeWorld.h"

#include <stdexcept>

#include "logicprocessor/common/Utf.h"

namespace lp::fakes {

// One plan per operation: a second FailOn replaces the first. nth is compared with the count since
// Reset, so after two calls FailOn(op, 3) hits the next one, while FailOn(op, 2) without andAfter
// comes too late.
void FaultPlan::FailOn(std::string operation, int nth, bool andAfter) {
  std::lock_guard lock(mutex_);
  plans_[std::move(operation)] = Plan{nth, andAfter};
}

void FaultPlan::Hit(std::string_view operation) {
  std::lock_guard lock(mutex_);
  auto count = counts_.find(operation);
  if (count == counts_.end()) {
    count = counts_.emplace(std::string(operation), 0).first;
  }
  // Counted before the check, so a raised call uses up its number. With nth 2, call 1 passes, 2
  // raises and 3 passes; with andAfter, 3 raises too.
  const int n = ++count->second;
  auto plan = plans_.find(operation);
  if (plan != plans_.end() &&
      (n == plan->second.nth || (plan->second.andAfter && n > plan->second.nth))) {
    throw std::runtime_error("fake failure: " + std::string(operation));
  }
}

int FaultPlan::Count(std::string_view operation) const {
  std::lock_guard lock(mutex_);
  auto count = counts_.find(operation);
  return count == counts_.end() ? 0 : count->second;
}

void FaultPlan::Reset() {
  std::lock_guard lock(mutex_);
  counts_.clear();
  plans_.clear();
}

// The values repeat the member initialisers of World, so a changed default has to be changed in
// both places.
void World::Reset() {
  std::lock_guard lock(mutex);
  faults.Reset();
  journal.clear();
  journalEnabled = true;
  // `live` is not reset: objects made before still end through Release.
  logDirectory = u"/tmp/lp-fake-log";
  debugLogging = true;
  commandLimits = CommandLimits{0, 1000, 1000, 0};
  commandErrorsLogged = true;
  databaseUrl = u"sqlite::memory:";
  computers.clear();
  resolvedNames.clear();
  maxComputers = 10000;
  overflowComputer = u"other-computers";
  computerIdleSeconds = 600;
  filterVerdicts.clear();
  filterFunction = nullptr;
  badFilterExpressions.clear();
  filterEvaluations.clear();
  openLogResult = 1;
  logHandle = 42;
  logLevel = 3;
  recordLogEntries = true;
  openLogCalls.clear();
  setLogLevelCalls.clear();
  logEntries.clear();
  logEntriesWritten = 0;
  keptQueries = 0;
  dbAccessNull = false;
  dbConnected = true;
  recordsetNull = false;
  stores.clear();
  storeHook = nullptr;
  overlappingStores = 0;
  monitorNull = false;
  monitorManagersMade = 0;
  syslogTotals.clear();
  monitorData.clear();
  reportsDone = 0;
  ruleCounters.clear();
}

std::vector<std::string> World::JournalOf(std::string_view prefix) const {
  std::lock_guard lock(mutex);
  std::vector<std::string> out;
  for (const auto& entry : journal) {
    // Matches leading characters, not class names: "IFilter" also picks
    // "IFilterDefinition.GetExpression". An empty prefix picks the whole journal.
    if (entry.compare(0, prefix.size(), prefix) == 0) {
      out.push_back(entry);
    }
  }
  return out;
}

std::vector<std::string> World::JournalSince(size_t mark) const {
  std::lock_guard lock(mutex);
  // A mark can lie past the end when the journal was cleared after it was taken; this keeps the
  // iterator below in range.
  if (mark >= journal.size()) return {};
  return std::vector<std::string>(journal.begin() + static_cast<std::ptrdiff_t>(mark), journal.end());
}

size_t World::JournalMark() const {
  std::lock_guard lock(mutex);
  return journal.size();
}

int World::Live(std::string_view className) const {
  std::lock_guard lock(mutex);
  auto it = live.find(className);
  return it == live.end() ? 0 : it->second;
}

std::vector<std::u16string> World::LogTexts() const {
  std::lock_guard lock(mutex);
  std::vector<std::u16string> out;
  out.reserve(logEntries.size());
  for (const auto& entry : logEntries) {
    out.push_back(entry.text);
  }
  return out;
}

bool World::Logged(std::u16string_view text, int32_t level) const {
  std::lock_guard lock(mutex);
  for (const auto& entry : logEntries) {
    if (entry.text == text && (level == -1 || entry.level == level)) {
      return true;
    }
  }
  return false;
}

void World::Record(std::string entry) {
  std::lock_guard lock(mutex);
  // Drops the journal entry alone; the fault counts are kept elsewhere and go on.
  if (journalEnabled) {
    journal.push_back(std::move(entry));
  }
}

void World::Made(std::string_view className) {
  std::lock_guard lock(mutex);
  auto it = live.find(className);
  if (it == live.end()) {
    it = live.emplace(std::string(className), 0).first;
  }
  ++it->second;
}

// An end without a matching Made takes the count to -1, so it shows in Live and is not lost.
void World::Ended(std::string_view className) {
  std::lock_guard lock(mutex);
  auto it = live.find(className);
  if (it == live.end()) {
    it = live.emplace(std::string(className), 0).first;
  }
  --it->second;
}

World& TheWorld() {
  // Never destroyed, so a fake called during the process's exit still finds it.
  static World* const world = new World;
  return *world;
}

std::string Utf8(std::u16string_view text) { return lp::text::ToUtf8(text); }

}  // namespace lp::fakes
