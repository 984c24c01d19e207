// Throughput of ProcessEvents through the export: batches of 10,000 syslog
// rows from 50 computers, 20 rules per computer (14 without threshold, 6 with
// thresholds, three in schedule mode 1 or 2; counted per source address in
// BM_ProcessEventsKeyedThresholds), a filter whose verdict is one
// integer comparison, an archive that only counts, the real rowset and the
// real CSV log. Run with debug logging off and on.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fakes/CoreLibrary.h"
#include "logicprocessor/Database.h"
#include "logicprocessor/MonitorData.h"
#include "logicprocessor/RulesSettings.h"
#include "logicprocessor/rowset/Columns.h"
#include "logicprocessor/rowset/Rowset.h"

namespace {

constexpr int kComputers = 50;
// Rules are numbered 0 to 19, and the number alone decides a rule's filter, threshold and schedule
// mode.
constexpr int kRulesPerComputer = 20;
constexpr int kRowsPerBatch = 10000;

bool debugLogging = false;
// The threshold rules count per SOURCE_ADDRESS (1,000 addresses) when set.
bool keyedThresholds = false;
// The threshold rules' interval, which is also how long a key stays idle
// before it is forgotten.
int32_t thresholdInterval = 60;
std::string logDirectory;
// Shared by all recordsets, cleared after the warm-up and read at the end of a run. Being atomic,
// it counts right whichever thread stores the rows.
std::atomic<int64_t> rowsStored{0};

// Always two digits, so 7 gives "host07"; this holds for 0 to 99.
std::u16string ComputerName(int i) {
  std::u16string name = u"host";
  name.push_back(static_cast<char16_t>(u'0' + i / 10));
  name.push_back(static_cast<char16_t>(u'0' + i % 10));
  return name;
}

class StandInRecipients final : public RecipientList {
 public:
  const char16_t* GetText() override { return u"ops"; }
};

// Only archiving is switched on, so a matching rule asks for no mail, message or command and the
// measurement stays with the processing itself. The recipient lists are members, so the pointers
// given out are good only as long as this object.
class StandInActions final : public RuleActions {
 public:
  bool GetArchive() override { return true; }
  bool GetEmailAlert() override { return false; }
  RecipientList* GetEmailUsers() override { return &recipients; }
  RecipientList* GetEmailGroups() override { return &recipients; }
  bool GetNetworkAlert() override { return false; }
  RecipientList* GetNetworkUsers() override { return &recipients; }
  RecipientList* GetNetworkGroups() override { return &recipients; }
  bool GetSmsAlert() override { return false; }
  RecipientList* GetSmsUsers() override { return &recipients; }
  RecipientList* GetSmsGroups() override { return &recipients; }
  bool GetRunCommand() override { return false; }
  const char16_t* GetCommandLine() override { return u""; }
  CommandLimits GetCommandLimits() override { return CommandLimits{60, 4, 16, 10}; }
  StandInRecipients recipients;
};

// The filter of rule k passes rows whose SEVERITY is k.
class StandInFilterDefinition final : public IFilterDefinition {
 public:
  // The number travels in this object and not in the expression text;
  // CreateFilterFromFilterDefinition reads it directly.
  explicit StandInFilterDefinition(int32_t wanted) : wanted(wanted) {}
  const char16_t* GetExpression() override { return u""; }
  int32_t wanted;
};

class StandInFilter final : public IFilter {
 public:
  explicit StandInFilter(int32_t wanted) : wanted_(wanted) {}
  int32_t Evaluate(EventRow* row) override {
    // The column is looked up on the first row and then kept, so later rows cost one field read
    // and one comparison. This requires every row given to a filter to have the same column
    // layout.
    if (column_ < 0) column_ = row->GetColumnIndex(u"SEVERITY");
    return row->GetFieldInteger(column_) == wanted_ ? 1 : 0;
  }
  // Objects that end themselves this way must come from new, as the factories and getters here
  // make them.
  void Release() override { delete this; }

 private:
  int32_t wanted_;
  int32_t column_ = -1;
};

// The index sets the behavior: rules 0 to 13 are plain, 14 to 19 have a threshold, and 17 to 19
// also have a schedule mode. Since the filter wants the severity equal to the index, a row matches
// at most one rule.
class StandInRule final : public RuleDefinition {
 public:
  StandInRule(int index) : filter(index), index_(index) {
    // Gives RuleA for 0 up to RuleT for 19; more than 26 rules would run past the letter Z.
    name_ = u"Rule" + std::u16string(1, static_cast<char16_t>(u'A' + index));
  }
  const char16_t* GetName() override { return name_.c_str(); }
  int32_t GetAlertLevel() override { return index_ % 6; }
  int32_t HasActions() override { return 1; }
  bool IsThresholdEnabled() override { return index_ >= 14; }
  int32_t GetThresholdCount() override { return 5; }
  // Read from the global at each call, so it must not change while a library object is in use.
  int32_t GetThresholdInterval() override { return thresholdInterval; }
  const char16_t* GetThresholdKeyFields() override { return keyedThresholds ? u"SOURCE_ADDRESS" : u""; }
  // 1 + index % 2 gives mode 2 for rule 17, mode 1 for rule 18 and mode 2 for rule 19.
  int32_t GetNotMode() override { return index_ >= 17 ? 1 + index_ % 2 : 0; }
  IFilterDefinition* GetFilterDefinition() override { return &filter; }
  RuleActions* GetActions() override { return &actions; }
  StandInFilterDefinition filter;
  StandInActions actions;

 private:
  int index_;
  std::u16string name_;
};

// Owns its rules: Release deletes them with the list, so a pointer from GetRule must not be used
// after that. An index past the end throws, through at().
class StandInRuleList final : public RuleList {
 public:
  StandInRuleList() {
    for (int i = 0; i < kRulesPerComputer; ++i) rules_.push_back(std::make_unique<StandInRule>(i));
  }
  void Release() override { delete this; }
  uint32_t GetCount() override { return static_cast<uint32_t>(rules_.size()); }
  RuleDefinition* GetRule(uint32_t index) override { return rules_.at(index).get(); }

 private:
  std::vector<std::unique_ptr<StandInRule>> rules_;
};

class StandInRulesSettings final : public IRulesSettings {
 public:
  void Release() override { delete this; }
  // Every computer gets the same twenty rules, but in a list of its own, made anew on each call
  // and ended by the caller with Release.
  RuleList* GetRules(const char16_t*, int32_t) override { return new StandInRuleList(); }
  bool GetArchiveAll(const char16_t*, int32_t) override { return false; }
  const char16_t* ResolveComputerName(const char16_t*) override { return u""; }
  bool IsComputerEnabled(const char16_t*) override { return true; }
  bool IsAccepted(const char16_t*, int32_t) override { return true; }
  const char16_t* GetNotString(const char16_t*) override {
    return u"00ff00,00ff00,00ff00,00ff00,00ff00,0,0,";
  }
};

class StandInGeneralSettings final : public IGeneralSettings {
 public:
  // Copies the path when created, so logDirectory must be set by then. Each char is widened on its
  // own, which is right for an ASCII path such as the one made from the /tmp pattern.
  StandInGeneralSettings() : directory_(logDirectory.begin(), logDirectory.end()) {}
  void Release() override { delete this; }
  const char16_t* GetLogDirectory() override { return directory_.c_str(); }
  bool IsDebugLogging() override { return debugLogging; }
  const char16_t* GetDatabaseUrl() override { return u""; }
  CommandLimits GetCommandLimits() override { return CommandLimits{0, 32, 256, 50}; }
  bool IsCommandErrorOutputLogged() override { return false; }

 private:
  std::u16string directory_;
};

class CountingRecordset final : public ArchiveRecordset {
 public:
  int32_t StoreRows(EventRowset* rowset) override {
    int32_t kept = 0;
    // Rows marked as discarded are passed over, so the sum is what a real archive would have been
    // asked to keep. The walk over the rows is the only cost of the archive here.
    for (int32_t i = 0; i < rowset->GetRowCount(); ++i) kept += rowset->IsRowDiscarded(i) ? 0 : 1;
    rowsStored += kept;
    return kept;
  }
  void Release() override { delete this; }
};

// Connecting always succeeds and nothing is written, so no disk or server time enters the figures.
class StandInDbAccess final : public IDBAccess {
 public:
  int32_t Connect() override { return 0; }
  void Disconnect() override {}
  bool IsConnected() override { return true; }
  ArchiveRecordset* OpenRecordset(const char16_t*) override { return new CountingRecordset(); }
  void Release() override { delete this; }
};

// Accepts the monitor's figures and drops them, answering 0 each time.
class CountingMonitor final : public IMonitorDataManager {
 public:
  int32_t SendSyslogTotals(int32_t, const char16_t*, int32_t, int32_t) override { return 0; }
  int32_t SendMonitorData(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                          const char16_t*, const char16_t*, int32_t, int32_t, EventTimestamp,
                          int32_t, int32_t) override {
    return 0;
  }
};

}  // namespace

extern "C" {
// These C functions supply the collaborators that the real components would otherwise provide.
// Each call makes a new object.
LP_COMPONENT_API IRulesSettings* CreateRulesSettings() { return new StandInRulesSettings(); }
LP_COMPONENT_API IGeneralSettings* CreateGeneralSettings() { return new StandInGeneralSettings(); }
LP_COMPONENT_API IFilter* CreateFilterFromFilterDefinition(IFilterDefinition* definition) {
  // The cast holds because the definitions come from StandInRule, which gives out only
  // StandInFilterDefinition. Another kind of definition would make it invalid.
  return new StandInFilter(static_cast<StandInFilterDefinition*>(definition)->wanted);
}
LP_COMPONENT_API IDBAccess* CreateDbAccess() { return new StandInDbAccess(); }
LP_COMPONENT_API IMonitorDataManager* CreateMonitorDataManager() { return new CountingMonitor(); }
LP_COMPONENT_API void DestroyMonitorDataManager(IMonitorDataManager* manager) {
  // Cast back to the type CreateMonitorDataManager made, so that delete works on the complete
  // object.
  delete static_cast<CountingMonitor*>(manager);
}
}

namespace {


// Fills `rowset` with one batch; the severity picks the rule that matches
// (0 to 19), or none (20 to 39).
void FillBatch(lp::rowset::Rowset& rowset, std::mt19937& random, int batch) {
  // The rowset is used again for every batch, so the rows of the last one, and any marks on them,
  // must go first.
  rowset.Clear();
  for (int i = 0; i < kRowsPerBatch; ++i) {
    lp::rowset::Row& row = rowset.AddRow();
    // A hundred rows share each second, so a batch covers 100 seconds and the next goes on where
    // it ended: row 250 of batch 3 is second 302, or 10:05:02. The hours run from 10 to 17 and
    // start over after 28,800 seconds, which is 288 batches.
    const int second = (batch * kRowsPerBatch + i) / 100;
    const EventTimestamp stamp{2026, 3, 2, static_cast<uint16_t>(10 + second / 3600 % 8),
                               static_cast<uint16_t>(second / 60 % 60),
                               static_cast<uint16_t>(second % 60), 0};
    // Columns are given by position, so these numbers must follow the order of SyslogColumns().
    // Position 7 must be SEVERITY, which the filters read.
    row.SetTimestamp(1, stamp);
    row.SetTimestamp(2, stamp);
    row.SetTimestamp(3, stamp);
    row.SetText(4, ComputerName(static_cast<int>(random() % kComputers)));
    const uint32_t address = random() % 1000;
    row.SetText(5, u"198.51." + std::u16string(1, static_cast<char16_t>(u'0' + address / 100)) +
                       std::u16string(1, static_cast<char16_t>(u'0' + address / 10 % 10)) + u"." +
                       std::u16string(1, static_cast<char16_t>(u'0' + address % 10)));
    row.SetInteger(6, 4);
    // Each rule is hit by one row in 40, about 250 a batch or 5 for each computer; the other half
    // of the rows matches nothing.
    row.SetInteger(7, static_cast<int32_t>(random() % 40));
    row.SetText(8, u"sshd");
    row.SetText(12, u"Failed password for invalid user admin from 203.0.113.7 port 22 ssh2");
    row.SetInteger(13, 1);
  }
}

// `warmUp` batches are processed before the timing starts (so that key
// tables are as full as they get).
void ProcessEventsBatches(benchmark::State& state, bool debug, bool keyed = false, int32_t interval = 60,
                          int warmUp = 0) {
  debugLogging = debug;
  keyedThresholds = keyed;
  thresholdInterval = interval;
  char pattern[] = "/tmp/lp-core-bench-XXXXXX";
  logDirectory = mkdtemp(pattern);
  {
    // Lives in an inner block, so that it is destroyed before the log folder is removed below.
    lp::fakes::CoreLibrary core;
    core.InitLogicProcessor();
    int32_t id = 0;
    core.CreateLogicProcessor(1, &id, u"syslog");
    lp::rowset::Rowset rowset(lp::rowset::SyslogColumns());
    // The fixed seed gives every run the same rows, so results can be compared.
    std::mt19937 random(42);
    int batch = 0;
    // `batch` carries on into the timed loop, so the timed rows follow the warm-up in time.
    for (; batch < warmUp; ++batch) {
      FillBatch(rowset, random, batch);
      core.ProcessEvents(id, &rowset);
      benchmark::DoNotOptimize(core.GetAlerterString(id));
    }
    // Drops the rows counted during the warm-up, which would otherwise push kept_share too high.
    rowsStored = 0;
    for (auto _ : state) {
      // Making the rows is kept out of the time; only ProcessEvents and fetching the alerter
      // string are measured.
      state.PauseTiming();
      FillBatch(rowset, random, batch++);
      state.ResumeTiming();
      core.ProcessEvents(id, &rowset);
      benchmark::DoNotOptimize(core.GetAlerterString(id));
    }
    state.SetItemsProcessed(state.iterations() * kRowsPerBatch);
    // The rate is rows per second, and kInvert turns it into seconds per row: 10,000 rows in 2 ms
    // give 200 nanoseconds, printed as 200n.
    state.counters["ns_per_row"] = benchmark::Counter(
        static_cast<double>(state.iterations() * kRowsPerBatch),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["kept_share"] =
        static_cast<double>(rowsStored.exchange(0)) / static_cast<double>(state.iterations() * kRowsPerBatch);
    core.ShutDownLogicProcessor();
  }
  std::filesystem::remove_all(logDirectory);
}

void BM_ProcessEventsDebugOff(benchmark::State& state) { ProcessEventsBatches(state, false); }
void BM_ProcessEventsDebugOn(benchmark::State& state) { ProcessEventsBatches(state, true); }
// The same, the six threshold rules counting per source address.
void BM_ProcessEventsKeyedThresholds(benchmark::State& state) { ProcessEventsBatches(state, false, true); }
// A day's interval after 400 batches (11 hours of rows): keys stay live, about
// 860 per rule and computer (of the 1,000 addresses), 260,000 in all; and
// the same rules counting without a key, for comparison.
constexpr int32_t kDay = 86400;
// The figure of 860 follows from 4,000,000 warm-up rows, of which a rule on one computer gets one
// in 2,000. Those 2,000 hits over 1,000 addresses miss about 14 percent of them. The warm-up is
// repeated each time the library calls this function, so these two benchmarks take much longer
// than their timings show.
void BM_ProcessEventsDayThresholds(benchmark::State& state) { ProcessEventsBatches(state, false, false, kDay, 400); }
void BM_ProcessEventsKeyedDayThresholds(benchmark::State& state) {
  ProcessEventsBatches(state, false, true, kDay, 400);
}

BENCHMARK(BM_ProcessEventsDebugOff)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcessEventsDebugOn)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcessEventsKeyedThresholds)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcessEventsDayThresholds)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcessEventsKeyedDayThresholds)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
