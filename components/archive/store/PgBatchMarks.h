// The ids of the batches stored on the PostgreSQL server. Each batch's
// transaction records its id in a table of the server, so that a replay
// finds there whether a batch whose commit was never confirmed was stored
// after all; the ids of confirmed batches are deleted from that table by a
// later transaction, a group at a time.
#pragma once

#include <libpq-fe.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace lp::store {

class PgBatchMarks {
 public:
  PgBatchMarks();

  // A new random batch id (32 hexadecimal digits).
  std::string NewBatchId();
  // On every new connection: creates the table when missing. Raises PgError.
  void SetUp(PGconn* conn);
  // Inside a batch's transaction: whether the server holds `batchId` already.
  bool IsStored(PGconn* conn, const std::string& batchId, std::string_view doing);
  // Records `batchId` (forgetting confirmed ids once a group of them waits)
  // and commits, both sent at once: one round trip. Raises PgError unless
  // the server confirmed the commit (transient when its answer was lost).
  void MarkAndCommit(PGconn* conn, const std::string& batchId, std::string_view doing);
  // A batch committed that no spool holds: its id can be forgotten.
  void Confirm(std::string batchId) { confirmed_.push_back(std::move(batchId)); }
  // Deletes the ids of every confirmed batch (when the connection closes). Raises PgError.
  void ForgetConfirmed(PGconn* conn);
  bool HasConfirmed() const { return !confirmed_.empty(); }

 private:
  std::string ConfirmedArray(size_t count) const;
  void Prepare(PGconn* conn);

  // Ids of committed batches no spool holds; their rows in the batch table
  // are deleted by a later transaction.
  std::vector<std::string> confirmed_;
  bool prepared_ = false;  // the mark statement exists on the connection
  std::mt19937_64 generator_;
};

}  // namespace lp::store
