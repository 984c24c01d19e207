#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Prometheus.h"
#include "TotalsRegistry.h"
#include "logicprocessor/MonitorData.h"
#include "logicprocessor/RulesSettings.h"
#include "logicprocessor/common/Released.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/monitor/Monitor.h"
#include "store/Batch.h"
#include "store/Database.h"
#include "store/Schema.h"

namespace lp::monitor {
namespace {

// One row with the columns of a table, its values held here.
class RowBatch final : public store::Batch {
 public:
  explicit RowBatch(const store::TableDef& def) : def(def) {
    for (const store::ColumnDef& c : def.columns) names.push_back(lp::text::ToUtf16(c.name));
    texts.resize(def.columns.size());
    integers.resize(def.columns.size());
    stamps.resize(def.columns.size());
  }
  int32_t Column(std::string_view name) const {
    for (size_t i = 0; i < def.columns.size(); ++i) {
      if (def.columns[i].name == name) return static_cast<int32_t>(i);
    }
    throw std::logic_error("no column " + std::string(name));
  }
  void SetText(std::string_view name, std::u16string_view value) {
    texts[static_cast<size_t>(Column(name))] = value;
  }
  void SetInteger(std::string_view name, int32_t value) {
    integers[static_cast<size_t>(Column(name))] = value;
  }
  void SetTimestamp(std::string_view name, const EventTimestamp& value) {
    stamps[static_cast<size_t>(Column(name))] = value;
  }

  int32_t ColumnCount() override { return static_cast<int32_t>(def.columns.size()); }
  std::u16string_view ColumnName(int32_t c) override { return names[static_cast<size_t>(c)]; }
  int32_t ColumnType(int32_t c) override { return def.columns[static_cast<size_t>(c)].type; }
  int32_t RowCount() override { return 1; }
  bool IsKept(int32_t) override { return true; }
  std::u16string_view Text(int32_t, int32_t c) override { return texts[static_cast<size_t>(c)]; }
  int32_t Integer(int32_t, int32_t c) override { return integers[static_cast<size_t>(c)]; }
  EventTimestamp Timestamp(int32_t, int32_t c) override { return stamps[static_cast<size_t>(c)]; }

 private:
  const store::TableDef& def;
  std::vector<std::u16string> names;
  std::vector<std::u16string> texts;
  std::vector<int32_t> integers;
  std::vector<EventTimestamp> stamps;
};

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

  void Write(const store::TableDef& table, store::Batch& batch) {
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
    (&table == &store::MonitorDataTable() ? monitorData : syslogTotals)->Write(batch);
  }

 private:
  store::StoreOptions storeOptions;
  std::mutex mutex;  // guards opened and the writers
  std::unique_ptr<store::Database> database;
  std::unique_ptr<store::TableWriter> monitorData;
  std::unique_ptr<store::TableWriter> syslogTotals;
  bool opened = false;
};

class MonitorDataManager final : public IMonitorDataManager {
 public:
  MonitorDataManager(std::shared_ptr<SharedStore> store, std::string prometheusPath)
      : store(std::move(store)), prometheusPath(std::move(prometheusPath)) {}
  ~MonitorDataManager() = default;

  int32_t SendSyslogTotals(int32_t archived, const char16_t* computer, int32_t received,
                           int32_t discarded) override {
    if (computer == nullptr) throw std::invalid_argument("SendSyslogTotals was given no computer name");
    std::lock_guard lock(mutex);
    totalsRow.SetTimestamp("REPORTED_AT", LocalNow());
    totalsRow.SetText("COMPUTER", computer);
    totalsRow.SetInteger("RECEIVED", received);
    totalsRow.SetInteger("ARCHIVED", archived);
    totalsRow.SetInteger("DISCARDED", discarded);
    store->Write(store::SyslogTotalsTable(), totalsRow);
    // Counted with the computer's SendMonitorData that follows. A report sent
    // again after a failure carries these counts too, so it replaces them.
    pendingSyslog[computer] = SyslogCounts{archived, received, discarded};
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
    std::lock_guard lock(mutex);
    monitorRow.SetInteger("ROWS_COUNT", rows);
    monitorRow.SetInteger("ARCHIVED_LEVEL4", archivedLevel4);
    monitorRow.SetInteger("ARCHIVED_LEVEL3", archivedLevel3);
    monitorRow.SetInteger("ARCHIVED_LEVEL2", archivedLevel2);
    monitorRow.SetInteger("ARCHIVED_LEVEL1", archivedLevel1);
    monitorRow.SetInteger("ARCHIVED_OTHER_LEVEL", archivedOtherLevel);
    monitorRow.SetInteger("ARCHIVED_LEVEL5", archivedLevel5);
    monitorRow.SetText("KIND", kind);
    monitorRow.SetText("COMPUTER", computer);
    monitorRow.SetInteger("RESERVED1", reserved1);
    monitorRow.SetInteger("RESERVED2", reserved2);
    monitorRow.SetTimestamp("REPORTED_AT", timestamp);
    monitorRow.SetInteger("RESERVED3", reserved3);
    monitorRow.SetInteger("VERSION", version);
    store->Write(store::MonitorDataTable(), monitorRow);

    const int64_t levels[6] = {archivedOtherLevel, archivedLevel1, archivedLevel2,
                               archivedLevel3,     archivedLevel4, archivedLevel5};
    const SyslogCounts* syslog = nullptr;
    auto pending = pendingSyslog.find(computer);
    if (std::u16string_view(kind) == u"Syslog" && pending != pendingSyslog.end()) {
      syslog = &pending->second;
    }
    // Reports of version 2 on carry the command counts in the reserved fields.
    const CommandCounts commands = version >= 2 ? CommandCounts{reserved1, reserved2, reserved3} : CommandCounts{};
    AddReport(kind, computer, rows, levels, syslog, commands);
    if (syslog != nullptr) pendingSyslog.erase(pending);

    if (!prometheusPath.empty()) {
      try {
        WritePrometheusFile(prometheusPath, GetTotals());
      } catch (const std::exception& e) {
        // The report is stored; the metrics file catches up with the next one.
        store->Log()(store::kLogWarning, e.what());
      }
    }
    return 0;
  }

 private:
  std::shared_ptr<SharedStore> store;
  const std::string prometheusPath;
  std::mutex mutex;  // guards the rows and pendingSyslog
  RowBatch monitorRow{store::MonitorDataTable()};
  RowBatch totalsRow{store::SyslogTotalsTable()};
  std::map<std::u16string, SyslogCounts> pendingSyslog;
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

}  // namespace lp::monitor

extern "C" IMonitorDataManager* CreateMonitorDataManager() {
  try {
    lp::Released<IGeneralSettings> settings(CreateGeneralSettings());  // a Release that raises ends nothing
    if (settings == nullptr) {
      lp::store::LogToStderr(lp::store::kLogError, "no general settings: the monitor cannot start");
      return nullptr;
    }
    lp::monitor::MonitorOptions options;
    const char16_t* url = settings->GetDatabaseUrl();
    options.databaseUrl = url != nullptr ? lp::text::ToUtf8(url) : std::string();
    if (options.databaseUrl.empty()) options.databaseUrl = lp::store::kDefaultDatabaseUrl;
    const char16_t* logDirectory = settings->GetLogDirectory();
    options.spoolPath = lp::store::SpoolPathFor(logDirectory != nullptr ? logDirectory : u"");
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
