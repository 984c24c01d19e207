#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
#include "HeldReports.h"
#include "store/Batch.h"
#include "store/Database.h"
#include "store/DueThread.h"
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
  void WriteReports(store::Batch& data, store::Batch& totals, size_t& stored) {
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

// Reports held beyond which they are stored at once, whatever the interval
// says: a caller that never ends its batches, or one of many computers, must
// not grow memory without bound.
constexpr size_t kMaxHeldReports = 65536;
// Reports held after a batch beyond which they are stored then, before the
// next batch could pass kMaxHeldReports.
constexpr size_t kStoreHeldReports = kMaxHeldReports / 2;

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
  MonitorDataManager(std::shared_ptr<SharedStore> store, std::string prometheusPath,
                     std::chrono::milliseconds storeInterval)
      : store(std::move(store)), prometheusPath(std::move(prometheusPath)), storeInterval(storeInterval) {}
  ~MonitorDataManager() {
    timer.Stop();
    // Reports not stored yet, and those whose batch never ended, are stored now.
    try {
      std::lock_guard lock(mutex);
      StoreHeld();
    } catch (const std::exception& e) {
      store->Log()(store::kLogError, std::string("the last monitor reports cannot be stored: ") + e.what());
    }
  }

  int32_t SendSyslogTotals(int32_t archived, const char16_t* computer, int32_t received,
                           int32_t discarded) override {
    if (computer == nullptr) throw std::invalid_argument("SendSyslogTotals was given no computer name");
    std::lock_guard lock(mutex);
    HeldReport& p = Open(u"Syslog", computer);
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
    HeldReport report;
    report.hasData = true;
    report.rows = rows;
    const int64_t levels[6] = {archivedOtherLevel, archivedLevel1, archivedLevel2,
                               archivedLevel3,     archivedLevel4, archivedLevel5};
    bool nothing = rows == 0;
    for (int i = 0; i < 6; ++i) {
      report.levels[i] = levels[i];
      nothing = nothing && levels[i] == 0;
    }
    // Reports of version 2 on carry the command counts in the reserved fields.
    nothing = nothing && (version < 2 || (reserved1 == 0 && reserved2 == 0 && reserved3 == 0));
    report.reserved[0] = reserved1;
    report.reserved[1] = reserved2;
    report.reserved[2] = reserved3;
    report.version = version;
    report.reportedAt = timestamp;
    std::lock_guard lock(mutex);
    // A computer without rows in the batch (and without totals sent for it)
    // has nothing to report: it costs no row and no transaction.
    if (nothing && !held.HasOpen(kind, computer)) return 0;
    AddTo(Open(kind, computer), report);
    return 0;
  }

  int32_t ReportsDone() override {
    std::lock_guard lock(mutex);
    if (held.Empty()) return 0;
    held.EndBatch(LocalNow(), failing);
    // While batches come quickly, several batches' reports (each its own
    // rows) go in one transaction: at most one store per interval, and the
    // timer stores what waits when no further batch comes.
    const auto now = store::DueThread::Clock::now();
    if (storeInterval.count() > 0 && !failing && held.Size() < kStoreHeldReports && now - lastStore < storeInterval) {
      timer.Arm(lastStore + storeInterval);
      return 0;
    }
    StoreHeld();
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
  HeldReport& Open(std::u16string_view kind, std::u16string_view computer) {
    if (held.Size() >= kMaxHeldReports && !held.HasOpen(kind, computer)) StoreHeld();
    return held.Open(kind, computer);
  }

  // The timer's store: what it cannot store waits for the next batch. While
  // a batch's reports are being sent, its ReportsDone stores them: a store
  // in between would cut a computer's report from its totals.
  void StoreWaiting() noexcept {
    try {
      std::lock_guard lock(mutex);
      if (!failing && !held.BatchOpen()) StoreHeld();
    } catch (const std::exception& e) {
      store->Log()(store::kLogError, std::string("the monitor reports cannot be stored yet: ") + e.what());
    } catch (...) {
      store->Log()(store::kLogError, "the monitor reports cannot be stored yet");
    }
  }

  // Stores every held report, all in one transaction where the database
  // allows it. Raises when they cannot be stored; they stay held then, each
  // computer's added up, and the next batch's reports add to them.
  void StoreHeld() {
    lastStore = store::DueThread::Clock::now();
    if (held.Empty()) return;
    const EventTimestamp now = LocalNow();  // the SYSLOG_TOTALS time of a batch not ended
    for (HeldReport& r : held.All()) {
      if (!r.done) r.storedAt = now;
    }
    dataRows.Select(held.All());
    totalsRows.Select(held.All());
    size_t stored = 0;
    try {
      store->WriteReports(dataRows, totalsRows, stored);
    } catch (...) {
      Forget(stored);
      held.Merge();
      failing = true;
      throw;
    }
    Forget(stored);
    failing = false;
    WriteMetrics();
  }

  // The first `parts` of the two tables (data, then totals) were stored:
  // they count in the totals and leave the held reports.
  void Forget(size_t parts) {
    if (parts == 0) return;
    static constexpr int64_t kNoLevels[6] = {};
    for (HeldReport& p : held.All()) {
      const bool totals = parts >= 2 && p.hasTotals;
      const CommandCounts commands =
          p.version >= 2 ? CommandCounts{p.reserved[0], p.reserved[1], p.reserved[2]} : CommandCounts{};
      if (p.hasData) AddReport(p.Kind(), p.Computer(), p.rows, p.levels, totals ? &p.totals : nullptr, commands, 1);
      if (totals && !p.hasData) AddReport(p.Kind(), p.Computer(), 0, kNoLevels, &p.totals, CommandCounts{}, 0);
      p.hasData = false;
      p.reserved[0] = p.reserved[1] = p.reserved[2] = 0;
      p.version = 0;
      if (totals) p.hasTotals = false;
    }
    held.EraseIf([](const HeldReport& p) { return !p.hasData && !p.hasTotals; });
  }

  std::shared_ptr<SharedStore> store;
  const std::string prometheusPath;
  const std::chrono::milliseconds storeInterval;
  std::mutex mutex;  // guards everything below
  HeldReports held;
  bool failing = false;  // the last store failed
  store::DueThread::Clock::time_point lastStore{};
  ReportTable dataRows{store::MonitorDataTable()};
  ReportTable totalsRows{store::SyslogTotalsTable()};
  store::DueThread timer{[this] {
    StoreWaiting();
    return std::optional<store::DueThread::Clock::time_point>();
  }};  // last: stopped before the rest goes
};

}  // namespace

IMonitorDataManager* CreateMonitorDataManagerWith(const MonitorOptions& options) {
  try {
    return new MonitorDataManager(SharedStore::For(options), options.prometheusPath, options.storeInterval);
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
