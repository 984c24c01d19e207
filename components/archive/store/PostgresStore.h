// The PostgreSQL archive's store (PostgresDatabase.cpp: opening, closing,
// writing and replaying the spool; PgSessions.cpp: the pool of connections;
// PgSend.cpp: one batch in one transaction over COPY, and bringing a failed
// connection back to rest). Private to the archive; MakePostgresDatabase
// (PostgresDatabase.h) makes one.
//
// Stores from several threads run at once, each on a connection of the pool
// (StoreOptions::connections at most, made as stores find every one busy):
// each batch is still one transaction of its own with its id, its input mark
// and its rule state. What the transactions of two threads write apart from
// their rows is kept apart: each thread carries its own input mark (an input
// read on several threads names one per thread) and its own computers' rule
// state, and each connection forgets only the batch ids it confirmed, so no
// two of them wait for the same row. The spool is replayed by one connection
// at a time, and a store that finds batches of its table waiting goes after
// them (it replays them, or waits for the replay in progress), so a thread's
// batches reach the table in the order it stored them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
  bool Queue(Batch& batch, Settled settled) override;

 private:
  PostgresDatabase* database;
  std::string table;
};

// One connection of the pool and what the store knows on it. Used by one
// thread at a time (the one that took it from the pool).
struct PgSession {
  PgSession(const std::string& url, const StoreOptions& options, PgReach& reach);

  PgBatchMarks marks;  // the ids this connection stored and confirmed
  PgConnection connection;
  std::map<std::string, PgTable> tables;
  std::string payload;  // the COPY data of the batch being stored, reused
  std::atomic<bool> up{false};  // connected, as last seen by its user
  bool busy = false;            // taken from the pool (guarded by the pool's mutex)
};

// A batch queued to be stored (PostgresDatabase::Queue): its rows already
// encoded as COPY data, with copies of its mark and rule states.
struct PgQueuedBatch {
  std::string table;
  std::shared_ptr<const std::vector<ColumnDef>> columns;  // the batch's, for the COPY
  std::string payload;  // the whole COPY data; empty when no row is kept
  int32_t kept = 0;
  std::optional<InputMark> mark;
  std::optional<std::vector<lp::archive::RuleStateRow>> states;
  TableWriter::Settled settled;
};

// The queued stores of one thread, stored in its order by a thread of its own.
struct PgLane {
  std::mutex mutex;  // guards jobs and stopping
  std::condition_variable changed;
  std::deque<PgQueuedBatch> jobs;
  bool stopping = false;
  std::thread thread;
  // Used only by the queueing thread: the columns of its last batch.
  std::vector<std::pair<std::u16string, int32_t>> layout;
  std::shared_ptr<const std::vector<ColumnDef>> columns;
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
  // Encodes the batch on the calling thread and hands it to that thread's
  // lane (PgQueue.cpp); false once the lanes are stopped (then nothing was
  // done) or when the batch writes nothing.
  bool Queue(const std::string& table, Batch& batch, TableWriter::Settled settled);

 private:
  enum class Sent { Stored, AlreadyStored };

  // A session taken from the pool for one store, given back at its end.
  class Lease {
   public:
    Lease(PostgresDatabase& database, PgSession& session) : database(database), session(session) {}
    ~Lease() { database.GiveBack(session); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    PgSession* operator->() const { return &session; }
    PgSession& operator*() const { return session; }

   private:
    PostgresDatabase& database;
    PgSession& session;
  };

  // A free session (a connected one first), made while the pool has fewer
  // than its most and every one is busy, else waited for. Raises once closed.
  PgSession& Take();
  void GiveBack(PgSession& s);
  // The session's record of `table` (opened by OpenTable).
  PgTable& TableOf(PgSession& s, const std::string& table);
  void UpdateUsable();

  bool ConnectLocked(PgSession& s, bool force);
  void DropConnection(PgSession& s, const std::string& why);
  std::string SpoolNote() const;
  std::string KeptNote() const;

  int32_t SpoolOrRaise(PgSession& s, PgTable& t, const std::string& batchId, int32_t kept, const InputMark* mark,
                       const std::string& why);
  // Keeps a batch the server refused for good where someone can find it.
  void KeepRefused(PgSession& s, PgTable& t, const std::string& batchId, int32_t kept, const InputMark* mark,
                   const std::string& error);
  // Stores the batch (rows kept) on `s`, after the spooled batches of its table.
  int32_t Store(PgSession& s, PgTable& t, Batch& batch, int32_t kept);
  // The same for rows in s.payload: those `encoder` has made so far (it
  // makes the rest while the server reads), or all of them when null.
  int32_t StoreEncoded(PgSession& s, PgTable& t, int32_t kept, RowEncoder* encoder, const InputMark* mark,
                       const std::vector<lp::archive::RuleStateRow>* states);
  // A lane's thread: stores its batches in order until it is stopped and none is left.
  void RunLane(PgLane& lane);
  void StoreQueued(PgQueuedBatch& job);
  // Stores what every lane holds and ends their threads (Close); Open lets
  // lanes be made again.
  void StopLanes();

  Sent Send(PgSession& s, PgTable& t, const std::vector<ColumnDef>& columns, const std::string& data,
            const std::string& batchId, bool checkId, RowEncoder* encoder = nullptr,
            const InputMark* mark = nullptr, const std::vector<lp::archive::RuleStateRow>* states = nullptr);
  void StoreMarkAlone(PgSession& s, const InputMark& mark,
                      const std::vector<lp::archive::RuleStateRow>* states = nullptr);
  void Settle(PgSession& s, bool copying);
  void SettleOrRaise(PgSession& s, bool copying);
  // With the replay's lock held.
  bool ReplayTableLocked(PgSession& s, PgTable& t);
  // Takes the replay's lock; false when batches are left.
  bool ReplayTable(PgSession& s, PgTable& t);

  const StoreOptions options;
  const std::string url;
  PgReach reach;
  std::optional<Spool> spool;  // opened and closed with the pool's mutex held and every session free

  std::mutex mutex;  // guards everything below
  std::condition_variable freed;
  bool closed = false;
  std::vector<std::unique_ptr<PgSession>> sessions;
  std::map<std::string, const TableDef*> tableDefs;

  std::mutex lanesMutex;  // guards lanes and lanesStopped
  std::map<std::thread::id, std::shared_ptr<PgLane>> lanes;  // by the queueing thread
  bool lanesStopped = false;

  std::mutex replayMutex;  // one replay of the spool at a time
  std::atomic<bool> usable{false};
  IdleReplay idle{options.idleReplayInterval, [this] { return ReplayIdle(); }};  // last: stopped first
};

}  // namespace lp::store
