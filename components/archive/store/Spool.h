// The spool: an SQLite file where batches wait, in order, while the archive
// cannot take them (a PostgreSQL server away or not answering, an SQLite
// file locked past the busy timeout, full, or that cannot be opened). Each
// entry is one batch in the binary form of PostgreSQL's COPY (what a server
// is sent; SpooledRows reads it back for SQLite) with its id, its table, its
// columns, the archive it is for and the input position it carries. Entries
// whose replay the archive refused for good keep their error in ERROR and
// are skipped; clearing ERROR queues them again.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "store/Database.h"
#include "store/Schema.h"
#include "store/Sqlite.h"

namespace lp::store {

struct SpooledBatch {
  int64_t seq = 0;
  std::string batchId;
  std::string table;
  std::vector<ColumnDef> columns;
  int32_t rowCount = 0;
  std::string payload;
  bool hasMark = false;
  InputMark mark;  // with hasMark: stored in the transaction that replays the batch
};

class Spool {
 public:
  // `archive` names the archive whose batches this spool takes and replays
  // (empty: PostgreSQL, whose entries older spools hold without a name).
  Spool(std::string path, const StoreOptions& options, std::string archive = "");
  // Opens (and creates) the file, its folder and its table. Raises.
  void Open();
  void Close();
  bool IsOpen() const;
  const std::string& Path() const { return path; }
  // Appends a batch, with the input position `mark` when not null; with
  // `error`, as refused for good. Durable on return. Raises.
  void Append(const std::string& batchId, const std::string& table,
              const std::vector<ColumnDef>& columns, int32_t rowCount, std::string_view payload,
              const InputMark* mark, const std::string* error = nullptr);
  // The oldest entry of `table` waiting for replay; false when there is none. Raises.
  bool Oldest(const std::string& table, SpooledBatch& out);
  // Whether any entry of `table` waits. Raises.
  bool HasPending(const std::string& table);
  // Entries waiting for replay, every table. Raises.
  int64_t PendingCount();
  // Entries of `table` waiting for replay. Raises.
  int64_t PendingCountOf(const std::string& table);
  // Rows that batches appended for replay (not refused ones) held, appended
  // by this thread since it started (a store runs on its caller's thread, so
  // two readings around it tell what it spooled).
  static int64_t RowsSpooledOnThisThread();
  // Event rows (syslog messages, W3C entries) of the entries waiting for
  // replay in the spool file `path`, read without opening it for writing; 0
  // when there is no such file. Raises.
  static int64_t RowsWaiting(const std::string& path);
  // The position of `input` (with `parts`: of each of its parts, inputs
  // named "[" PART "]" before it) that the newest entry waiting for replay in
  // the spool file `path` carries; empty when none does (or there is no such
  // file). Raises.
  static std::vector<InputMark> NewestMarks(const std::string& path, const std::string& input, bool parts);
  // Removes a replayed entry; the last one removed shrinks the file.
  void Remove(int64_t seq);
  void MarkRefused(int64_t seq, const std::string& error);

  // How a spooled batch fared when it was stored again.
  enum class Replay { Stored, Stopped, Refused };
  // Stores the batches of `table` again, oldest first, through `store`:
  // Stored removes the entry (then `removed` runs), Refused keeps it marked
  // with the reason `store` set, Stopped (the archive is away) leaves it and
  // the rest waiting. Returns false when stopped; `replayed` counts the
  // batches stored. The spool's own errors raise.
  bool ReplayTable(const std::string& table, const std::function<Replay(const SpooledBatch&, std::string& why)>& store,
                   int64_t& replayed, const std::function<void(const SpooledBatch&)>& removed = nullptr);

 private:
  void ShrinkWhenEmptyLocked();
  void AddMissingColumnsLocked();
  void BindArchive(sqlite3_stmt* s, int parameter) const;

  const std::string path;
  const std::string archive;
  const StoreOptions options;
  mutable std::mutex mutex;  // guards db
  sqlite::Connection db;
};

}  // namespace lp::store
