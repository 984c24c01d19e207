#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "Prometheus.h"
#include "TotalsRegistry.h"
#include "logicprocessor/MonitorData.h"
#include "logicprocessor/RulesSettings.h"
#include "logicprocessor/common/Released.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/monitor/Monitor.h"
#include "ReportRows.h"
#include "store/Batch.h"
#include "store/Database.h"
#include "store/Schema.h"

namespace lp::monitor {
namespace {

EventTimestamp LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return EventTimestamp{};
  return EventTimestamp{static_cast<int16_t>(local.tm_year + 1900), static_cast<uint16_t>(local.tm_mon + 1),
                        static_cast<uint16_t>(local.tm_mday), static_cast<uint16_t>(local.tm_hour),
                        static_cast<uint16_t>(local.tm_min), static_cast<uint16_t>(local.tm_sec), 0};
}

// The connection of every manager that names the same database, opened on
// first need and again after it could not be.
class SharedStore {
 public:
  static std::shared_ptr<SharedStore> For(const MonitorOptions& options) {
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<SharedStore>> stores;
    const std::string key = options.databaseUrl + '\n' + options.spoolPath;
    std::lock_guard lock(mutex);
    if (auto existing = stores[key].lock()) return existing;
    auto created = std::make_shared<SharedStore>(options);
    stores[key] = created;
    return created;
  }

  explicit SharedStore(const MonitorOptions& options) {
    storeOptions.spoolPath = options.spoolPath;
    storeOptions.busyTimeout = options.busyTimeout;
    storeOptions.reconnectInterval = options.reconnectInterval;
    storeOptions.spoolSqlite = options.spoolSqlite;
    storeOptions.statementTimeout = options.statementTimeout;
    storeOptions.idleReplayInterval = options.idleReplayInterval;
    if (options.log) storeOptions.log = options.log;
    database = store::MakeDatabase(options.databaseUrl, storeOptions);
  }

  ~SharedStore() {
    std::lock_guard lock(mutex);
    monitorData.reset();
    syslogTotals.reset();
    database->Close();
  }

  const store::LogFunction& Log() const { return storeOptions.log; }

  // Stores the rows of both tables, in one transaction where the database
  // allows it; `stored` says how many of the two (data, then totals) were.
  void WriteReports(ReportRows& data, ReportRows& totals, size_t& stored) {
    stored = 0;
    std::lock_guard lock(mutex);
    if (!opened) {
      std::string error;
      if (!database->Open(error)) throw std::runtime_error("the monitor database: " + error);
      monitorData = database->OpenTable(store::MonitorDataTable());
      syslogTotals = database->OpenTable(store::SyslogTotalsTable());
      if (!monitorData || !syslogTotals) {
        database->Close();
        throw std::runtime_error("the monitor database cannot open its tables");
      }
      opened = true;
    }
    database->WriteParts({{monitorData.get(), &data}, {syslogTotals.get(), &totals}}, stored);
  }

 private:
  store::StoreOptions storeOptions;
  std::mutex mutex;  // guards opened and the writers
  std::unique_ptr<store::Database> database;
  std::unique_ptr<store::TableWriter> monitorData;
  std::unique_ptr<store::TableWriter> syslogTotals;
  bool opened = false;
};

// What one computer reported since its reports were last stored: one batch's,
// or more when storing failed (their counts added up, the latest times).
struct PendingReport {
  std::u16string kind;
  std::u16string computer;
  bool hasData = false;
  int64_t rows = 0;
  int64_t levels[6] = {};  // other levels, then 1 to 5, as the totals count them
  int32_t reserved[3] = {};
  int32_t version = 0;
  EventTimestamp reportedAt{};
  bool hasTotals = false;
  SyslogCounts totals;
};

// Reports held between two ReportsDone calls beyond which they are stored at
// once: a caller that never ends its batches must not grow memory without bound.
constexpr size_t kMaxPendingReports = 65536;

int32_t Clamp(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

class MonitorDataManager final : public IMonitorDataManager {
  // With `mutex` held.
  void WriteMetrics() {
    if (prometheusPath.empty()) return;
    try {
      WritePrometheusFile(prometheusPath, GetTotals(), GetRuleTotals());
    } catch (const std::exception& e) {
      // The reports are stored; the metrics file catches up with the next ones.
      store->Log()(store::kLogWarning, e.what());
    }
  }

 public:
  MonitorDataManager(std::shared_ptr<SharedStore> store, std::string prometheusPath)
      : store(std::move(store)), prometheusPath(std::move(prometheusPath)) {}
  ~MonitorDataManager() {
    // Reports whose batch never ended are stored now.
    try {
      std::lock_guard lock(mutex);
      StorePending();
    } catch (const std::exception& e) {
      store->Log()(store::kLogError, std::string("the last monitor reports cannot be stored: ") + e.what());
    }
  }

  int32_t SendSyslogTotals(int32_t archived, const char16_t* computer, int32_t received,
                           int32_t discarded) override {
    if (computer == nullptr) throw std::invalid_argument("SendSyslogTotals was given no computer name");
    std::lock_guard lock(mutex);
    PendingReport& p = Pending(u"Syslog", computer);
    p.hasTotals = true;
    p.totals.archived += archived;
    p.totals.received += received;
    p.totals.discarded += discarded;
    return 0;
  }

  int32_t SendMonitorData(int32_t rows, int32_t archivedLevel4, int32_t archivedLevel3,
                          int32_t archivedLevel2, int32_t archivedLevel1, int32_t archivedOtherLevel,
                          int32_t archivedLevel5, const char16_t* kind, const char16_t* computer,
                          int32_t reserved1, int32_t reserved2, EventTimestamp timestamp,
                          int32_t reserved3, int32_t version) override {
    if (kind == nullptr || computer == nullptr) {
      throw std::invalid_argument("SendMonitorData was given no kind or no computer name");
    }
    const int64_t levels[6] = {archivedOtherLevel, archivedLevel1, archivedLevel2,
                               archivedLevel3,     archivedLevel4, archivedLevel5};
    // Reports of version 2 on carry the command counts in the reserved fields.
    const bool commands = version >= 2;
    bool nothing = rows == 0 && (!commands || (reserved1 == 0 && reserved2 == 0 && reserved3 == 0));
    for (int64_t level : levels) nothing = nothing && level == 0;
    std::lock_guard lock(mutex);
    // A computer without rows in the batch (and without totals sent for it)
    // has nothing to report: it costs no row and no transaction.
    if (nothing && index.find(Key(kind, computer)) == index.end()) return 0;
    PendingReport& p = Pending(kind, computer);
    p.hasData = true;
    p.rows += rows;
    for (int i = 0; i < 6; ++i) p.levels[i] += levels[i];
    // Command counts add up; the reserved fields of a version 1 report carry
    // nothing, and do not replace counts held from an earlier report.
    const int32_t reserved[3] = {reserved1, reserved2, reserved3};
    if (commands) {
      for (int i = 0; i < 3; ++i) p.reserved[i] = p.version >= 2 ? Clamp(int64_t{p.reserved[i]} + reserved[i]) : reserved[i];
      p.version = version;
    } else if (p.version < 2) {
      for (int i = 0; i < 3; ++i) p.reserved[i] = reserved[i];
      p.version = version;
    }
    p.reportedAt = timestamp;
    return 0;
  }

  int32_t ReportsDone() override {
    std::lock_guard lock(mutex);
    StorePending();
    return 0;
  }

  // Counted in the totals and the metrics file (not in a table of the database).
  int32_t SendRuleCounters(const char16_t* kind, const char16_t* computer, const char16_t* rule,
                           int32_t suppressed, int32_t keysDropped) override {
    if (kind == nullptr || computer == nullptr || rule == nullptr) {
      throw std::invalid_argument("SendRuleCounters was given no kind, computer or rule name");
    }
    AddRuleReport(kind, computer, rule, suppressed, keysDropped);
    std::lock_guard lock(mutex);
    WriteMetrics();
    return 0;
  }

 private:
  static std::u16string Key(std::u16string_view kind, std::u16string_view computer) {
    std::u16string key(kind);
    key.push_back(u'\0');
    key += computer;
    return key;
  }

  PendingReport& Pending(std::u16string_view kind, std::u16string_view computer) {
    std::u16string key = Key(kind, computer);
    auto found = index.find(key);
    if (found != index.end()) return pending[found->second];
    if (pending.size() >= kMaxPendingReports) StorePending();
    PendingReport& p = pending.emplace_back();
    p.kind = kind;
    p.computer = computer;
    index.emplace(std::move(key), pending.size() - 1);
    return p;
  }

  // Stores every pending report, all in one transaction where the database
  // allows it. Raises when they cannot be stored; they stay pending then.
  void StorePending() {
    if (pending.empty()) return;
    dataRows.Clear();
    totalsRows.Clear();
    const EventTimestamp storedAt = LocalNow();  // the time of every SYSLOG_TOTALS row
    for (const PendingReport& p : pending) {
      if (p.hasData) AddDataRow(p);
      if (p.hasTotals) AddTotalsRow(p, storedAt);
    }
    size_t stored = 0;
    try {
      store->WriteReports(dataRows, totalsRows, stored);
    } catch (...) {
      Forget(stored);
      throw;
    }
    Forget(stored);
    WriteMetrics();
  }

  void AddDataRow(const PendingReport& p) {
    const int32_t r = dataRows.AddRow();
    const int32_t levels[6] = {dataColumns.level4, dataColumns.level3, dataColumns.level2,
                               dataColumns.level1, dataColumns.other,  dataColumns.level5};
    const int from[6] = {4, 3, 2, 1, 0, 5};  // p.levels index of each column above
    dataRows.SetInteger(r, dataColumns.rows, Clamp(p.rows));
    for (int i = 0; i < 6; ++i) dataRows.SetInteger(r, levels[i], Clamp(p.levels[from[i]]));
    dataRows.SetText(r, dataColumns.kind, p.kind);
    dataRows.SetText(r, dataColumns.computer, p.computer);
    dataRows.SetInteger(r, dataColumns.reserved1, p.reserved[0]);
    dataRows.SetInteger(r, dataColumns.reserved2, p.reserved[1]);
    dataRows.SetTimestamp(r, dataColumns.reportedAt, p.reportedAt);
    dataRows.SetInteger(r, dataColumns.reserved3, p.reserved[2]);
    dataRows.SetInteger(r, dataColumns.version, p.version);
  }

  void AddTotalsRow(const PendingReport& p, const EventTimestamp& storedAt) {
    const int32_t r = totalsRows.AddRow();
    totalsRows.SetTimestamp(r, totalsColumns.reportedAt, storedAt);
    totalsRows.SetText(r, totalsColumns.computer, p.computer);
    totalsRows.SetInteger(r, totalsColumns.received, Clamp(p.totals.received));
    totalsRows.SetInteger(r, totalsColumns.archived, Clamp(p.totals.archived));
    totalsRows.SetInteger(r, totalsColumns.discarded, Clamp(p.totals.discarded));
  }

  // The first `parts` of the two tables (data, then totals) were stored:
  // they count in the totals and leave the pending reports.
  void Forget(size_t parts) {
    if (parts == 0) return;
    static constexpr int64_t kNoLevels[6] = {};
    for (PendingReport& p : pending) {
      const bool totals = parts >= 2 && p.hasTotals;
      const CommandCounts commands =
          p.version >= 2 ? CommandCounts{p.reserved[0], p.reserved[1], p.reserved[2]} : CommandCounts{};
      if (p.hasData) AddReport(p.kind, p.computer, p.rows, p.levels, totals ? &p.totals : nullptr, commands, 1);
      if (totals && !p.hasData) AddReport(p.kind, p.computer, 0, kNoLevels, &p.totals, CommandCounts{}, 0);
      p.hasData = false;
      p.reserved[0] = p.reserved[1] = p.reserved[2] = 0;
      p.version = 0;
      if (totals) p.hasTotals = false;
    }
    std::erase_if(pending, [](const PendingReport& p) { return !p.hasData && !p.hasTotals; });
    index.clear();
    for (size_t i = 0; i < pending.size(); ++i) index.emplace(Key(pending[i].kind, pending[i].computer), i);
  }

  std::shared_ptr<SharedStore> store;
  const std::string prometheusPath;
  std::mutex mutex;  // guards everything below
  std::vector<PendingReport> pending;  // in the order first reported
  std::unordered_map<std::u16string, size_t> index;  // Key(kind, computer) -> place in pending
  ReportRows dataRows{store::MonitorDataTable()};
  ReportRows totalsRows{store::SyslogTotalsTable()};
  struct {
    int32_t rows, level4, level3, level2, level1, other, level5, kind, computer, reserved1, reserved2,
        reportedAt, reserved3, version;
  } dataColumns{dataRows.Column("ROWS_COUNT"),      dataRows.Column("ARCHIVED_LEVEL4"),
                dataRows.Column("ARCHIVED_LEVEL3"), dataRows.Column("ARCHIVED_LEVEL2"),
                dataRows.Column("ARCHIVED_LEVEL1"), dataRows.Column("ARCHIVED_OTHER_LEVEL"),
                dataRows.Column("ARCHIVED_LEVEL5"), dataRows.Column("KIND"),
                dataRows.Column("COMPUTER"),        dataRows.Column("RESERVED1"),
                dataRows.Column("RESERVED2"),       dataRows.Column("REPORTED_AT"),
                dataRows.Column("RESERVED3"),       dataRows.Column("VERSION")};
  struct {
    int32_t reportedAt, computer, received, archived, discarded;
  } totalsColumns{totalsRows.Column("REPORTED_AT"), totalsRows.Column("COMPUTER"),
                  totalsRows.Column("RECEIVED"), totalsRows.Column("ARCHIVED"),
                  totalsRows.Column("DISCARDED")};
};

}  // namespace

IMonitorDataManager* CreateMonitorDataManagerWith(const MonitorOptions& options) {
  try {
    return new MonitorDataManager(SharedStore::For(options), options.prometheusPath);
  } catch (const std::exception& e) {
    if (options.log) {
      options.log(store::kLogError, std::string("the monitor cannot start: ") + e.what());
    } else {
      store::LogToStderr(store::kLogError, std::string("the monitor cannot start: ") + e.what());
    }
    return nullptr;
  }
}

namespace {
std::mutex defaultsMutex;  // guards defaults
MonitorOptions defaults;

MonitorOptions DefaultMonitorOptions() {
  std::lock_guard lock(defaultsMutex);
  return defaults;
}
}  // namespace

void SetDefaultMonitorOptions(const MonitorOptions& options) {
  std::lock_guard lock(defaultsMutex);
  defaults = options;
}

}  // namespace lp::monitor

extern "C" IMonitorDataManager* CreateMonitorDataManager() {
  try {
    lp::Released<IGeneralSettings> settings(CreateGeneralSettings());  // a Release that raises ends nothing
    if (settings == nullptr) {
      lp::store::LogToStderr(lp::store::kLogError, "no general settings: the monitor cannot start");
      return nullptr;
    }
    lp::monitor::MonitorOptions options = lp::monitor::DefaultMonitorOptions();
    const lp::store::SettingsPlaces places = lp::store::PlacesOf(*settings);
    options.databaseUrl = places.databaseUrl;
    options.spoolPath = places.spoolPath;
    if (const char* file = std::getenv(lp::monitor::kPrometheusFileVariable)) options.prometheusPath = file;
    return lp::monitor::CreateMonitorDataManagerWith(options);
  } catch (const std::exception& e) {
    lp::store::LogToStderr(lp::store::kLogError, std::string("the monitor cannot start: ") + e.what());
    return nullptr;
  }
}

extern "C" void DestroyMonitorDataManager(IMonitorDataManager* manager) {
  delete static_cast<lp::monitor::MonitorDataManager*>(manager);
}
