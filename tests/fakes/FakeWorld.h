// The test-wide state behind every fake of the product's contracts.
//
// The fakes in this folder define the components' factory functions
// (CreateRulesSettings, CreateGeneralSettings, CreateDbAccess,
// CreateFilterFromFilterDefinition, CreateMonitorDataManager,
// DestroyMonitorDataManager, OpenLog, SetLogLevel, WriteLogEntry,
// IsLogEntryKept). Linked into a test executable (lp_test exports its
// symbols), they take the place of the component libraries for the core.
//
// How a test drives them:
//   auto& world = lp::fakes::TheWorld();
//   world.Reset();                       // in SetUp: forget every record, defaults back
//   world.computers[u"PC1"].rules = {...}; // what the settings answer
//   world.faults.FailOn("IDBAccess.IsConnected", 1);  // raise on the 1st call
//   ... drive the core ...
//   EXPECT_EQ(world.JournalOf("IDBAccess"), (std::vector<std::string>{...}));
//
// Every fake operation appends "Class.Operation(arg,arg)" to `journal` (UTF-8,
// in call order; log calls are kept apart in their own records) and counts
// itself in `faults` under "Class.Operation" (factories under their own name),
// so FailOn can make it raise std::runtime_error on its Nth call. Objects made
// by the fakes are freed by their Release (or DestroyMonitorDataManager);
// `live` counts the ones not yet ended, per class.
//
// All members are guarded by `mutex`; the fakes take it themselves. A test
// reads the records after the threads it started have been joined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "logicprocessor/EventRowset.h"
#include "logicprocessor/RulesSettings.h"
#include "logicprocessor/Types.h"

namespace lp::fakes {

// Counts calls per operation and raises on the ones it was told to.
class FaultPlan {
 public:
  // The `nth` call (1 = the next first call since Reset) of `operation` raises
  // std::runtime_error; with `andAfter`, every later call raises too.
  void FailOn(std::string operation, int nth, bool andAfter = false);
  // Counts one call of `operation`; raises when the plan says so.
  void Hit(std::string_view operation);
  // Calls of `operation` counted since Reset (failed ones included).
  int Count(std::string_view operation) const;
  void Reset();

 private:
  struct Plan {
    int nth = 0;
    bool andAfter = false;
  };
  mutable std::mutex mutex_;
  std::map<std::string, int, std::less<>> counts_;
  std::map<std::string, Plan, std::less<>> plans_;
};

// ---- settings ---------------------------------------------------------------

struct ActionsSpec {
  bool archive = true;
  bool emailAlert = false;
  std::u16string emailUsers;
  std::u16string emailGroups;
  bool networkAlert = false;
  std::u16string networkUsers;
  std::u16string networkGroups;
  bool smsAlert = false;
  std::u16string smsUsers;
  std::u16string smsGroups;
  bool runCommand = false;
  std::u16string commandLine;
  // Generous, so that only tests of the limits meet them.
  CommandLimits commandLimits{0, 1000, 1000, 0};
};

struct RuleSpec {
  std::u16string name = u"Rule";
  int32_t alertLevel = 1;
  int32_t hasActions = 1;
  bool thresholdEnabled = false;
  int32_t thresholdCount = 0;
  int32_t thresholdInterval = 0;
  int32_t notMode = 0;
  std::u16string filterExpression;  // handed to the filter fake
  bool actionsNull = false;         // GetActions answers null
  ActionsSpec actions;
  int32_t thresholdCounting = RuleDefinition::kThresholdCountsMatched;
  bool keepsHeldRows = true;
  std::u16string thresholdKeyFields;  // "SRC_IP,USER"
  int32_t maxKeys = RuleDefinition::kDefaultMaxKeys;
  int32_t suppressInterval = 0;
  std::u16string suppressKeyFields;
  int32_t suppressMaxKeys = RuleDefinition::kDefaultMaxKeys;
};

// What the rules settings answer for one computer.
struct ComputerSpec {
  std::vector<RuleSpec> rules;
  bool archiveAll = false;
  bool enabled = true;
  bool accepted = true;
  // (field, pattern) of each extractor, in order; none: GetExtractors answers null.
  std::vector<std::pair<std::u16string, std::u16string>> extractors;
  // Seven day strings, Monday first, each followed by ",": every hour set.
  std::u16string notString = u"ffffff,ffffff,ffffff,ffffff,ffffff,ffffff,ffffff,";
};

// ---- log --------------------------------------------------------------------

using OptionValue = std::variant<int32_t, std::u16string>;

struct OpenLogCall {
  std::u16string options;
  // One (name, value) per option of the list, in its order.
  std::vector<std::pair<std::u16string, OptionValue>> values;
};

struct SetLogLevelCall {
  int32_t handle = 0;
  int32_t level = 0;
};

struct LogEntry {
  int32_t handle = 0;
  int32_t level = 0;
  int32_t severity = 0;
  int32_t category = 0;
  int32_t eventId = 0;
  std::u16string text;  // the format as handed over (escaped "%%" included)
  std::thread::id thread;
};

// ---- database ---------------------------------------------------------------

struct StoreCall {
  std::u16string table;           // "SYSLOG_MESSAGES" or "W3CELF_ENTRIES" (what followed FROM)
  EventRowset* rowset = nullptr;
  int32_t rowCount = 0;           // GetRowCount at the time of the call
  std::vector<int32_t> storedRows;  // indexes of the rows not discarded
  std::thread::id thread;
};

// ---- monitor ----------------------------------------------------------------

struct SyslogTotalsCall {
  int managerId = 0;
  int32_t archived = 0;
  std::u16string computer;
  int32_t received = 0;
  int32_t discarded = 0;
};

struct RuleCountersCall {
  int managerId = 0;
  std::u16string kind;
  std::u16string computer;
  std::u16string rule;
  int32_t suppressed = 0;
  int32_t keysDropped = 0;
};

struct MonitorDataCall {
  int managerId = 0;
  int32_t rows = 0;
  int32_t archivedLevel4 = 0;
  int32_t archivedLevel3 = 0;
  int32_t archivedLevel2 = 0;
  int32_t archivedLevel1 = 0;
  int32_t archivedOtherLevel = 0;
  int32_t archivedLevel5 = 0;
  std::u16string kind;
  std::u16string computer;
  int32_t reserved1 = 0;
  int32_t reserved2 = 0;
  EventTimestamp timestamp{};
  int32_t reserved3 = 0;
  int32_t version = 0;
};

// ---- the world --------------------------------------------------------------

struct World {
  // Forgets every record and puts every answer back to its default. Objects
  // still alive stay valid (their Release still frees them).
  void Reset();

  // Journal entries that begin with `prefix` ("IDBAccess", "CreateDbAccess", ...).
  std::vector<std::string> JournalOf(std::string_view prefix) const;
  // Journal entries from position `mark` on (mark = journal.size() earlier).
  std::vector<std::string> JournalSince(size_t mark) const;
  size_t JournalMark() const;
  // Objects of `className` made and not yet ended.
  int Live(std::string_view className) const;
  // Texts of the log entries, in order.
  std::vector<std::u16string> LogTexts() const;
  // Whether some log entry has exactly `text` (and `level`, when not -1).
  bool Logged(std::u16string_view text, int32_t level = -1) const;

  mutable std::recursive_mutex mutex;
  FaultPlan faults;
  std::vector<std::string> journal;
  bool journalEnabled = true;  // false: calls are only counted (for large batches)
  std::map<std::string, int, std::less<>> live;

  // General settings.
  std::u16string logDirectory = u"/tmp/lp-fake-log";
  bool debugLogging = true;
  CommandLimits commandLimits{0, 1000, 1000, 0};  // of every rule together
  bool commandErrorsLogged = true;
  std::u16string databaseUrl = u"sqlite::memory:";

  // Rules settings. A computer that is not in `computers` gets a
  // default ComputerSpec (no rules, enabled, accepted).
  std::map<std::u16string, ComputerSpec> computers;
  // ResolveComputerName answers; a source text not in the map resolves to "".
  std::map<std::u16string, std::u16string> resolvedNames;
  // What one processor keeps (GetMaxComputers and the two after it).
  int32_t maxComputers = 10000;
  std::u16string overflowComputer = u"other-computers";
  int32_t computerIdleSeconds = 600;

  // Filter. Evaluate answers, in this order of preference: the next value of
  // `filterVerdicts` (consumed), `filterFunction`, else 1 (the row passes).
  std::deque<int32_t> filterVerdicts;
  std::function<int32_t(std::u16string_view expression, EventRow* row)> filterFunction;
  // Expressions whose compilation raises std::invalid_argument.
  std::set<std::u16string> badFilterExpressions;
  // Extractors: the fake of CreateFieldExtractor(field, pattern) writes, for
  // a row whose `field` contains the text `pattern`, the (name, value) pairs
  // listed here under the pattern. Extractions are journaled as
  // "IFieldExtractor.Extract(pattern)".
  std::map<std::u16string, std::vector<std::pair<std::u16string, std::u16string>>> extractions;
  // (expression, row) of every Evaluate call.
  std::vector<std::pair<std::u16string, EventRow*>> filterEvaluations;

  // Log. OpenLog answers `openLogResult` and, when it is nonzero, writes
  // `logHandle`. IsLogEntryKept follows `logLevel` (set by SetLogLevel):
  // 3 keeps every severity, 1 keeps only severity 1, any other level keeps none.
  int32_t openLogResult = 1;
  int32_t logHandle = 42;
  int32_t logLevel = 3;
  bool recordLogEntries = true;  // false: WriteLogEntry only counts
  std::vector<OpenLogCall> openLogCalls;
  std::vector<SetLogLevelCall> setLogLevelCalls;
  std::vector<LogEntry> logEntries;
  int64_t logEntriesWritten = 0;
  int64_t keptQueries = 0;  // IsLogEntryKept calls

  // Database. CreateDbAccess answers null when `dbAccessNull`; IsConnected
  // answers `dbConnected`; OpenRecordset answers null when `recordsetNull`.
  bool dbAccessNull = false;
  bool dbConnected = true;
  bool recordsetNull = false;
  std::vector<StoreCall> stores;
  // Called inside StoreRows while the store is in flight (without the lock),
  // so a test can widen the window in which overlapping stores show.
  std::function<void(std::u16string_view table)> storeHook;
  int overlappingStores = 0;  // stores that began while another store on the same recordset ran

  // Monitor. CreateMonitorDataManager answers null when `monitorNull`.
  bool monitorNull = false;
  int monitorManagersMade = 0;
  std::vector<SyslogTotalsCall> syslogTotals;
  std::vector<MonitorDataCall> monitorData;
  int reportsDone = 0;  // ReportsDone calls, every manager
  std::vector<RuleCountersCall> ruleCounters;

  // Helpers for the fakes themselves.
  void Record(std::string entry);
  void Made(std::string_view className);
  void Ended(std::string_view className);
};

World& TheWorld();

// UTF-8 form of a UTF-16 text, for journal entries and messages of tests.
std::string Utf8(std::u16string_view text);

}  // namespace lp::fakes
