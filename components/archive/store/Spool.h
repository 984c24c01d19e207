// The spool: an SQLite file where PostgreSQL batches wait, in order, while the
// server cannot be reached. Each entry is one batch exactly as it is sent
// (the COPY data in binary form) with its id, its table and its columns.
// Entries whose replay the server refused for good keep their error in
// ERROR and are skipped; clearing ERROR queues them again.
#pragma once

#include <cstdint>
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
};

class Spool {
 public:
  Spool(std::string path, const StoreOptions& options);
  // Opens (and creates) the file, its folder and its table. Raises.
  void Open();
  void Close();
  bool IsOpen() const;
  const std::string& Path() const { return path; }
  // Appends a batch; with `error`, as refused for good. Durable on return. Raises.
  void Append(const std::string& batchId, const std::string& table,
              const std::vector<ColumnDef>& columns, int32_t rowCount, std::string_view payload,
              const std::string* error = nullptr);
  // The oldest entry of `table` waiting for replay; false when there is none. Raises.
  bool Oldest(const std::string& table, SpooledBatch& out);
  // Whether any entry of `table` waits. Raises.
  bool HasPending(const std::string& table);
  // Entries waiting for replay, every table. Raises.
  int64_t PendingCount();
  // Rows that batches appended for replay (not refused ones) held, appended
  // by this thread since it started (a store runs on its caller's thread, so
  // two readings around it tell what it spooled).
  static int64_t RowsSpooledOnThisThread();
  // Event rows (syslog messages, W3C entries) of the entries waiting for
  // replay in the spool file `path`, read without opening it for writing; 0
  // when there is no such file. Raises.
  static int64_t RowsWaiting(const std::string& path);
  // Removes a replayed entry; the last one removed shrinks the file.
  void Remove(int64_t seq);
  void MarkRefused(int64_t seq, const std::string& error);

 private:
  void ShrinkWhenEmptyLocked();

  const std::string path;
  const StoreOptions options;
  mutable std::mutex mutex;  // guards db
  sqlite::Connection db;
};

}  // namespace lp::store
