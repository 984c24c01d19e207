#include "store/PgBatchMarks.h"

#include <optional>

#include "store/PgConnection.h"

namespace lp::store {
namespace {

constexpr const char* kBatchTable = "\"lp_archive_batches\"";
// The prepared statement that records a batch id.
constexpr const char* kMarkStatement = "lp_archive_mark";
// Confirmed ids are deleted from the batch table once this many wait.
constexpr size_t kForgetGroup = 32;

}  // namespace

PgBatchMarks::PgBatchMarks() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device(), device(), device()};
  generator_.seed(seed);
}

std::string PgBatchMarks::NewBatchId() {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id(32, '0');
  uint64_t a = generator_();
  uint64_t b = generator_();
  for (int i = 0; i < 16; ++i) {
    id[static_cast<size_t>(i)] = kDigits[(a >> (i * 4)) & 0xF];
    id[static_cast<size_t>(16 + i)] = kDigits[(b >> (i * 4)) & 0xF];
  }
  return id;
}

void PgBatchMarks::SetUp(PGconn* conn) {
  prepared_ = false;
  ExecCreate(conn, std::string("CREATE TABLE IF NOT EXISTS ") + kBatchTable +
                       " (\"batch_id\" TEXT PRIMARY KEY, \"stored_at\" TIMESTAMPTZ NOT NULL DEFAULT now())",
             "creating the batch table");
}

bool PgBatchMarks::IsStored(PGconn* conn, const std::string& batchId, std::string_view doing) {
  PgResult r = ExecParams(conn, std::string("SELECT 1 FROM ") + kBatchTable + " WHERE \"batch_id\" = $1",
                          {batchId.c_str()}, doing);
  return PQntuples(r.get()) > 0;
}

// The first `count` confirmed ids as a PostgreSQL array literal (bound as
// a parameter, never written into SQL).
std::string PgBatchMarks::ConfirmedArray(size_t count) const {
  std::string array = "{";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) array.push_back(',');
    array += confirmed_[i];
  }
  array.push_back('}');
  return array;
}

void PgBatchMarks::ForgetConfirmed(PGconn* conn) {
  const std::string array = ConfirmedArray(confirmed_.size());
  ExecParams(conn, std::string("DELETE FROM ") + kBatchTable + " WHERE \"batch_id\" = ANY($1::text[])",
             {array.c_str()}, "forgetting confirmed batches");
  confirmed_.clear();
}

// Prepares, once per connection, the statement that records a batch's id
// and forgets the ids of confirmed batches.
void PgBatchMarks::Prepare(PGconn* conn) {
  if (prepared_) return;
  const std::string sql = std::string("WITH forgotten AS (DELETE FROM ") + kBatchTable +
                          " WHERE \"batch_id\" = ANY($2::text[])) INSERT INTO " + kBatchTable +
                          " (\"batch_id\") VALUES ($1)";
  if (PQsendPrepare(conn, kMarkStatement, sql.c_str(), 2, nullptr) != 1) {
    Raise(conn, nullptr, "preparing the batch record");
  }
  PgResult r = LastResult(conn, "preparing the batch record");
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) Raise(conn, r.get(), "preparing the batch record");
  prepared_ = true;
}

void PgBatchMarks::MarkAndCommit(PGconn* conn, const std::string& batchId, std::string_view doing) {
  Prepare(conn);
  // Confirmed ids are forgotten a group at a time.
  const size_t forgetting = confirmed_.size() >= kForgetGroup ? confirmed_.size() : 0;
  const std::string forget = ConfirmedArray(forgetting);
  if (PQenterPipelineMode(conn) != 1) Raise(conn, nullptr, doing);
  const char* values[] = {batchId.c_str(), forget.c_str()};
  const bool sent = PQsendQueryPrepared(conn, kMarkStatement, 2, values, nullptr, nullptr, 0) == 1 &&
                    PQsendQueryParams(conn, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1 &&
                    PQpipelineSync(conn) == 1;
  std::optional<PgResult> failed;
  bool committed = false;
  int results = 0;  // of the two statements, read so far
  int nulls = 0;    // results ended in a row without a new one
  while (sent) {
    PGresult* r = NextResult(conn, doing);
    if (r == nullptr) {
      // Each statement's results end with a null; two in a row means the
      // connection gave out.
      if (PQstatus(conn) != CONNECTION_OK || ++nulls > 1) break;
      continue;
    }
    nulls = 0;
    PgResult result(r);
    const ExecStatusType status = PQresultStatus(r);
    if (status == PGRES_PIPELINE_SYNC) break;
    ++results;
    if (status == PGRES_FATAL_ERROR || status == PGRES_NONFATAL_ERROR) {
      if (!failed) failed.emplace(std::move(result));
    } else if (results == 2 && status == PGRES_COMMAND_OK) {
      committed = std::string_view(PQcmdStatus(r)) == "COMMIT";
    }
  }
  const bool left = PQexitPipelineMode(conn) == 1;
  if (failed) Raise(conn, failed->get(), doing);
  if (!sent || !left || PQstatus(conn) != CONNECTION_OK) {
    throw PgError(std::string(doing) + ": the connection broke while committing: " +
                      LibpqMessage(conn, PQerrorMessage(conn)),
                  "", true);
  }
  if (!committed) {
    if (results < 2) throw PgError(std::string(doing) + ": the server did not answer the commit", "", true);
    throw PgError(std::string(doing) + ": the server rolled the transaction back", "", false);
  }
  confirmed_.erase(confirmed_.begin(), confirmed_.begin() + static_cast<std::ptrdiff_t>(forgetting));
}

}  // namespace lp::store
