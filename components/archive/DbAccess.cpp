#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <vector>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <string>

#include "logicprocessor/Database.h"
#include "logicprocessor/RulesSettings.h"
#include "logicprocessor/archive/Archive.h"
#include "logicprocessor/archive/RuleStates.h"
#include "logicprocessor/common/Released.h"
#include "logicprocessor/common/Utf.h"
#include "QueuedStores.h"
#include "store/Batch.h"
#include "store/Database.h"
#include "store/PgInputMarks.h"
#include "store/Spool.h"
#include "store/PgInputMarks.h"
#include "store/SqliteInputMarks.h"

namespace lp::archive {
namespace {

// The most connections (each a process of the server) one archive takes.
constexpr size_t kMostConnections = 16;

thread_local const InputPosition* inputMark = nullptr;
thread_local const RuleStateSource* ruleStateSource = nullptr;

// Atomic because each recordset locks only its own mutex, so two recordsets may add to these at
// the same time.
std::atomic<int64_t> rowsStored{0};
std::atomic<int64_t> rowsRefused{0};
std::atomic<int64_t> batchesRefused{0};
std::atomic<int64_t> rowsSpooled{0};
// The same, of the stores made on this thread: a host with several engine
// threads learns what each of its batches came to.
thread_local StoreTotals threadTotals;

thread_local bool queueStores = false;  // SetStoresQueued

store::StoreOptions ToStoreOptions(const Options& options) {
  store::StoreOptions out;
  out.spoolPath = options.spoolPath;
  out.spoolSqlite = options.spoolSqlite;
  out.statementTimeout = options.statementTimeout;
  out.idleReplayInterval = options.idleReplayInterval;
  out.busyTimeout = options.busyTimeout;
  out.reconnectInterval = options.reconnectInterval;
  out.connections = std::min(options.connections, kMostConnections);
  if (options.log) out.log = options.log;
  return out;
}

// Says why a store or a connection failed, once per reason in this process:
// a database that stays away fails every batch (and every new attempt to
// connect) the same way, and one line tells the operator.
class FailureReporter {
 public:
  explicit FailureReporter(store::LogFunction log) : log(std::move(log)) {}
  void Report(const std::string& table, const std::string& reason) {
    // The prefix keeps the two kinds apart, so a reason already said for a connection is still
    // said once for a store.
    if (First("store " + reason)) {
      log(store::kLogError, "storing into " + table + " failed: " + reason +
                                " (said once; later failures of this kind are only counted)");
    }
  }
  void ReportConnect(const std::string& reason) {
    if (First("connect " + reason)) log(store::kLogError, reason);
  }

 private:
  // True only the first time a reason is seen. The set is static, so all reporters in the process
  // share it, and it stops growing at 64 entries: the 65th distinct reason returns false and is
  // never logged, which bounds both memory and log lines.
  static bool First(const std::string& reason) {
    static std::mutex mutex;  // guards said
    static std::set<std::string> said;
    constexpr size_t kMostReasons = 64;
    std::lock_guard lock(mutex);
    return said.size() < kMostReasons && said.insert(reason).second;
  }
  store::LogFunction log;
};

class Recordset final : public ArchiveRecordset {
 public:
  Recordset(std::shared_ptr<store::Database> database, std::unique_ptr<store::TableWriter> writer,
            std::shared_ptr<FailureReporter> failures, std::string table)
      : database(std::move(database)), writer(std::move(writer)), failures(std::move(failures)),
        table(std::move(table)) {}

  int32_t StoreRows(EventRowset* rowset) override {
    if (rowset == nullptr) throw std::invalid_argument("StoreRows was given no rowset");
    std::shared_lock lock(mutex);
    store::InputMark mark;
    if (inputMark != nullptr) mark = {inputMark->input, inputMark->offset, inputMark->head, inputMark->expected};
    std::vector<RuleStateRow> states;
    if (ruleStateSource != nullptr) states = (*ruleStateSource)(*rowset);
    store::RowsetBatch batch(rowset, inputMark != nullptr ? &mark : nullptr,
                             ruleStateSource != nullptr ? &states : nullptr);
    int32_t queued = 0;
    if (queueStores && Queue(batch, queued)) return queued;
    try {
      const int64_t spooledBefore = store::Spool::RowsSpooledOnThisThread();
      const int32_t stored = writer->Write(batch);
      rowsStored += stored;
      const int64_t spooled = store::Spool::RowsSpooledOnThisThread() - spooledBefore;
      rowsSpooled += spooled;
      threadTotals.rowsStored += stored;
      threadTotals.rowsSpooled += spooled;
      return stored;
    } catch (const std::exception& error) {
      CountRefused(batch);
      failures->Report(table, error.what());
      throw;
    } catch (...) {
      CountRefused(batch);
      throw;
    }
  }

  // Queues the batch's store and returns at once (`kept`: its rows to
  // store), counted once it is settled; false when the writer only stores
  // at once. A batch the writer cannot read is refused here, as StoreRows
  // refuses it.
  bool Queue(store::RowsetBatch& batch, int32_t& kept) {
    std::shared_ptr<QueuedStores> stores = QueuedStores::OfThisThread(true);
    stores->Reserve();
    kept = static_cast<int32_t>(KeptRows(batch));
    const int64_t number = threadTotals.batchesQueued + 1;
    bool queued = false;
    try {
      queued = writer->Queue(batch, [stores, number, kept, failures = failures, table = table](
                                        int32_t stored, int32_t spooled, std::exception_ptr error) {
        StoreTotals outcome;
        if (error) {
          outcome.rowsRefused = kept;
          outcome.batchesRefused = 1;
          rowsRefused += kept;
          ++batchesRefused;
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            failures->Report(table, e.what());
          } catch (...) {
            failures->Report(table, "unknown failure");
          }
        } else {
          outcome.rowsStored = stored;
          outcome.rowsSpooled = spooled;
          rowsStored += stored;
          rowsSpooled += spooled;
        }
        stores->Settle(number, outcome);
      });
    } catch (const std::exception& error) {
      stores->Settle(number, std::nullopt);
      CountRefused(batch);
      failures->Report(table, error.what());
      throw;
    } catch (...) {
      stores->Settle(number, std::nullopt);
      CountRefused(batch);
      throw;
    }
    if (!queued) {
      stores->Settle(number, std::nullopt);
      return false;
    }
    threadTotals.batchesQueued = number;
    return true;
  }

  void Release() override {
    {
      // Stores still running on other threads finish first.
      std::unique_lock lock(mutex);
      writer.reset();
    }
    delete this;
  }

 private:
  static int64_t KeptRows(store::RowsetBatch& batch) noexcept {
    int64_t kept = 0;
    try {
      for (int32_t i = 0; i < batch.RowCount(); ++i) kept += batch.IsKept(i) ? 1 : 0;
    } catch (...) {
    }
    return kept;
  }
  static void CountRefused(store::RowsetBatch& batch) {
    const int64_t kept = KeptRows(batch);
    rowsRefused += kept;
    ++batchesRefused;
    threadTotals.rowsRefused += kept;
    ++threadTotals.batchesRefused;
  }

  ~Recordset() = default;
  std::shared_ptr<store::Database> database;  // outlives the writer
  // Held shared by each store (stores from several threads at once go to
  // the database together), alone by Release.
  std::shared_mutex mutex;
  std::unique_ptr<store::TableWriter> writer;
  std::shared_ptr<FailureReporter> failures;
  const std::string table;
};

class DbAccess final : public IDBAccess {
 public:
  DbAccess(std::shared_ptr<store::Database> database, store::LogFunction log)
      : database(std::move(database)), log(log), failures(std::make_shared<FailureReporter>(log)) {}

  // Returns 0 when connected and 1 otherwise. A reason given by Open is logged once per process,
  // while an exception is logged at every attempt.
  int32_t Connect() override {
    try {
      std::string error;
      if (database->Open(error)) return 0;
      failures->ReportConnect(error);
    } catch (const std::exception& e) {
      log(store::kLogError, std::string("connecting the archive: ") + e.what());
    }
    return 1;
  }

  void Disconnect() override {
    try {
      database->Close();
    } catch (const std::exception& e) {
      log(store::kLogError, std::string("disconnecting the archive: ") + e.what());
    }
  }

  bool IsConnected() override {
    try {
      return database->IsUsable();
    } catch (const std::exception&) {
      return false;
    }
  }

  ArchiveRecordset* OpenRecordset(const char16_t* query) override {
    try {
      if (query == nullptr) {
        log(store::kLogError, "OpenRecordset was given no query; refused");
        return nullptr;
      }
      std::u16string_view text(query);
      // The query text only selects one of the known table definitions; the writer is opened from
      // that definition, not from the text.
      const store::TableDef* table = store::ArchiveTableForQuery(text);
      if (table == nullptr) {
        constexpr size_t kShown = 120;
        std::string shown = lp::text::ToUtf8(text.substr(0, kShown));
        // The dots appear only when something was cut: a query of 120 UTF-16 units is shown whole,
        // one of 121 loses its last unit.
        log(store::kLogError, "OpenRecordset refused a query that is not one of the archive's two: \"" +
                                  shown + (text.size() > kShown ? "...\"" : "\""));
        return nullptr;
      }
      std::unique_ptr<store::TableWriter> writer = database->OpenTable(*table);
      if (!writer) {
        log(store::kLogError, "OpenRecordset: the archive is not connected");
        return nullptr;
      }
      // The recordset shares ownership of the database and the reporter, so both objects outlive
      // this DbAccess if it is released first. The caller ends the recordset with Release.
      return new Recordset(database, std::move(writer), failures, table->name);
    } catch (const std::exception& e) {
      log(store::kLogError, std::string("OpenRecordset: ") + e.what());
      return nullptr;
    }
  }

  void Release() override {
    Disconnect();
    delete this;
  }

 private:
  ~DbAccess() = default;
  std::shared_ptr<store::Database> database;
  store::LogFunction log;
  std::shared_ptr<FailureReporter> failures;
};

}  // namespace

namespace {
std::mutex defaultOptionsMutex;  // guards DefaultOptions()
Options& DefaultOptions() {
  static Options options;
  return options;
}
}  // namespace

void SetDefaultOptions(const Options& options) {
  std::lock_guard lock(defaultOptionsMutex);
  DefaultOptions() = options;
}

std::string SpoolPathFor(std::u16string_view logDirectory) { return store::SpoolPathFor(logDirectory); }

std::string RedactedUrl(std::string_view url) { return store::RedactUrl(url); }

StoreTotals GetStoreTotals() {
  // The values follow the field order of StoreTotals; all are int64_t, so a changed order there
  // would mix them up without a compile error. Each is loaded separately, so a reading during a
  // store may include only part of it.
  return {rowsStored.load(), rowsRefused.load(), batchesRefused.load(), rowsSpooled.load()};
}

StoreTotals GetStoreTotalsOfThisThread() { return threadTotals; }

void SetStoresQueued(bool queued) { queueStores = queued; }

bool TakeQueuedStoreOutcome(int64_t batch, bool wait, StoreTotals& outcome) {
  const std::shared_ptr<QueuedStores> stores = QueuedStores::OfThisThread(false);
  if (!stores || batch <= 0 || batch > threadTotals.batchesQueued) return false;
  return stores->Take(batch, wait, outcome);
}

int64_t RowsWaitingInSpool(const std::string& spoolPath) { return store::Spool::RowsWaiting(spoolPath); }

void SetInputMark(const InputPosition* mark) { inputMark = mark; }

void SetRuleStateSource(const RuleStateSource* source) { ruleStateSource = source; }

namespace {

// The marks of `input` (or, with `parts`, of its parts) in the archive `url`
// names, each replaced by the newer one a batch waiting in the spool carries.
std::vector<store::InputMark> StoredMarks(const std::string& url, const std::string& spoolPath,
                                          const std::string& input, bool parts) {
  std::map<std::string, store::InputMark> marks;
  try {
    const bool postgres = store::ParseDatabaseUrl(url).kind == store::DatabaseUrl::Kind::Postgres;
    std::vector<store::InputMark> held;
    if (parts) {
      held = postgres ? store::ReadPgInputPartMarks(url, input) : store::ReadSqliteInputPartMarks(url, input);
    } else {
      store::InputMark one;
      if (postgres ? store::ReadPgInputMark(url, input, one) : store::ReadSqliteInputMark(url, input, one)) {
        held.push_back(std::move(one));
      }
    }
    for (store::InputMark& m : held) marks[m.input] = std::move(m);
  } catch (const std::exception& e) {
    store::LogToStderr(store::kLogWarning, "cannot read how far " + input + " was stored in the archive: " +
                                               e.what());
  }
  try {
    // Batches wait in the spool in order, after those the archive holds.
    if (!spoolPath.empty()) {
      for (store::InputMark& m : store::Spool::NewestMarks(spoolPath, input, parts)) marks[m.input] = std::move(m);
    }
  } catch (const std::exception& e) {
    store::LogToStderr(store::kLogWarning, "cannot read how far " + input + " was stored in the spool: " + e.what());
  }
  std::vector<store::InputMark> out;
  for (auto& [name, m] : marks) out.push_back(std::move(m));
  return out;
}

}  // namespace

bool ReadInputPosition(const std::string& url, const std::string& spoolPath, const std::string& input,
                       InputPosition& out) {
  for (store::InputMark& mark : StoredMarks(url, spoolPath, input, false)) {
    out = {std::move(mark.input), mark.offset, std::move(mark.head)};
    return true;
  }
  return false;
}

std::vector<InputPosition> ReadInputPartPositions(const std::string& url, const std::string& spoolPath,
                                                  const std::string& input) {
  std::vector<InputPosition> found;
  for (store::InputMark& mark : StoredMarks(url, spoolPath, input, true)) {
    found.push_back({std::move(mark.input), mark.offset, std::move(mark.head)});
  }
  return found;
}

bool ReadStoredPosition(const std::string& url, const std::string& input, InputPosition& out) {
  store::InputMark mark;
  if (store::ParseDatabaseUrl(url).kind == store::DatabaseUrl::Kind::Postgres) {
    if (!store::ReadPgInputMark(url, input, mark)) return false;
  } else if (!store::ReadSqliteInputMark(url, input, mark)) {
    return false;
  }
  out = {mark.input, mark.offset, mark.head};
  return true;
}


IDBAccess* CreateDbAccessForUrl(const std::string& url, const Options& options) {
  store::StoreOptions storeOptions = ToStoreOptions(options);
  try {
    std::shared_ptr<store::Database> database = store::MakeDatabase(url, storeOptions);
    return new DbAccess(std::move(database), storeOptions.log);
  } catch (const std::exception& e) {
    storeOptions.log(store::kLogError, e.what());
    return nullptr;
  }
}

}  // namespace lp::archive

extern "C" IDBAccess* CreateDbAccess() {
  try {
    lp::Released<IGeneralSettings> settings(CreateGeneralSettings());  // a Release that raises ends nothing
    if (settings == nullptr) {
      lp::store::LogToStderr(lp::store::kLogError, "no general settings: the archive cannot start");
      return nullptr;
    }
    const lp::store::SettingsPlaces places = lp::store::PlacesOf(*settings);
    lp::archive::Options options;
    {
      std::lock_guard lock(lp::archive::defaultOptionsMutex);
      options = lp::archive::DefaultOptions();
    }
    options.spoolPath = places.spoolPath;
    return lp::archive::CreateDbAccessForUrl(places.databaseUrl, options);
  } catch (const std::exception& e) {
    lp::store::LogToStderr(lp::store::kLogError, std::string("the archive cannot start: ") + e.what());
    return nullptr;
  }
}
