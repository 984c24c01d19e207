// The PostgreSQL archive's store (PostgresDatabase.cpp: opening, closing,
// writing and replaying the spool; PgSend.cpp: one batch in one transaction
// over COPY, and bringing a failed connection back to rest). Private to the
// archive; MakePostgresDatabase (PostgresDatabase.h) makes one.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/CopyEncoder.h"
#include "store/Database.h"
#include "store/IdleReplay.h"
#include "store/PgBatchMarks.h"
#include "store/PgConnection.h"
#include "store/PgSchema.h"
#include "store/Spool.h"

namespace lp::store {

class PostgresDatabase;

class PostgresWriter final : public TableWriter {
 public:
  PostgresWriter(PostgresDatabase* database, std::string table)
      : database(database), table(std::move(table)) {}
  int32_t Write(Batch& batch) override;

 private:
  PostgresDatabase* database;
  std::string table;
};

class PostgresDatabase final : public Database {
 public:
  PostgresDatabase(std::string url, const StoreOptions& options_);
  ~PostgresDatabase() override { Close(); }

  // Replays the spooled batches once the server answers; true when none is
  // left (IdleReplay).
  bool ReplayIdle();
  bool Open(std::string& error) override;

  bool IsUsable() override { return usable.load(); }

  std::unique_ptr<TableWriter> OpenTable(const TableDef& def) override;
  void Close() override;
  int32_t Write(const std::string& table, Batch& batch);

 private:
  enum class Sent { Stored, AlreadyStored };

  void UpdateUsable() { usable = !closed && (connection.Connected() || (spool && spool->IsOpen())); }

  bool ConnectLocked(bool force);
  void DropConnection(const std::string& why);
  std::string SpoolNote() const;
  std::string KeptNote() const;

  int32_t SpoolOrRaise(PgTable& t, const std::string& batchId, int32_t kept, const InputMark* mark,
                       const std::string& why);
  // Keeps a batch the server refused for good where someone can find it.
  void KeepRefused(PgTable& t, const std::string& batchId, int32_t kept, const InputMark* mark,
                   const std::string& error);

  Sent Send(PgTable& t, const std::vector<ColumnDef>& columns, const std::string& data,
            const std::string& batchId, bool checkId, RowEncoder* encoder = nullptr,
            const InputMark* mark = nullptr, const std::vector<lp::archive::RuleStateRow>* states = nullptr);
  void StoreMarkAlone(const InputMark& mark, const std::vector<lp::archive::RuleStateRow>* states = nullptr);
  void Settle(bool copying);
  void SettleOrRaise(bool copying);
  bool ReplayTableLocked(PgTable& t);

  const StoreOptions options;
  std::mutex mutex;  // guards everything below: one store at a time on the connection
  PgBatchMarks marks;
  PgConnection connection;
  bool closed = false;
  std::optional<Spool> spool;
  std::map<std::string, PgTable> tables;
  std::string payload;  // the COPY data of the batch being stored, reused
  std::atomic<bool> usable{false};
  IdleReplay idle{options.idleReplayInterval, [this] { return ReplayIdle(); }};  // last: stopped first
};

}  // namespace lp::store
