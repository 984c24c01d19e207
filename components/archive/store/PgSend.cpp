// One batch in one transaction over COPY, and a connection brought back to
// rest after a failed store.
#include <string>
#include <vector>

#include "store/PostgresStore.h"
#include "store/PgInputMarks.h"

namespace lp::store {
namespace {

// Rows are encoded this much at a time, each part sent before the next is
// made, so the server reads while the client encodes.
constexpr size_t kEncodeChunk = 64 * 1024;

}  // namespace

// Stores one batch in one transaction with its id. With `checkId`, a batch
// whose id the server already holds is not stored again. Raises PgError or
// std::invalid_argument; the transaction is then rolled back.
//
// A batch takes three round trips: BEGIN with the start of the COPY, the
// rows, and the batch's id with COMMIT. With `encoder`, `data` is what it
// has encoded so far: the rest is encoded while the server reads the first
// rows.
PostgresDatabase::Sent PostgresDatabase::Send(PgSession& s, PgTable& t, const std::vector<ColumnDef>& columns,
                                              const std::string& data, const std::string& batchId, bool checkId,
                                              RowEncoder* encoder, const InputMark* mark,
                                              const std::vector<lp::archive::RuleStateRow>* states) {
  PGconn* conn = s.connection.get();
  PgDeadline limit(s.connection.ClientTimeout());
  const std::string doing = "storing a batch into " + t.def->name;
  try {
    EnsureTable(conn, t);
  } catch (const PgTimeout&) {
    t.ensured = false;
    DropConnection(s, doing + ": the server did not answer in time");
    throw;
  }
  std::string copy = "COPY " + QuotePgName(t.def->name) + " (";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) copy += ", ";
    copy += QuotePgName(columns[i].name);
  }
  copy += ") FROM STDIN WITH (FORMAT binary)";
  bool copying = false;  // the server is in the COPY
  try {
    // The columns as last read; a table changed since then makes the
    // store fail, and the next one reads it again.
    const bool lacks = LacksColumns(t, columns);
    if (checkId || lacks) {
      Exec(conn, "BEGIN", doing);
      if (checkId && s.marks.IsStored(conn, batchId, doing)) {
        Exec(conn, "ROLLBACK", doing);
        return Sent::AlreadyStored;
      }
      if (lacks) AddMissingColumns(conn, t, columns, options.log);
      if (PQsendQuery(conn, copy.c_str()) != 1) Raise(conn, nullptr, doing);
    } else {
      // The statement holds only names that passed IsValidIdentifier.
      if (PQsendQuery(conn, ("BEGIN; " + copy).c_str()) != 1) Raise(conn, nullptr, doing);
      if (encoder != nullptr) encoder->More(kEncodeChunk);  // while the server begins
      ResultOf(conn, PGRES_COMMAND_OK, doing);
    }
    ResultOf(conn, PGRES_COPY_IN, doing);
    copying = true;
    size_t sent = 0;
    PutCopyData(conn, data, sent, doing);
    while (encoder != nullptr && !encoder->Done()) {
      encoder->More(kEncodeChunk);
      PutCopyData(conn, data, sent, doing);
    }
    copying = false;
    EndCopy(conn, doing);
    if (mark != nullptr) StorePgInputMark(conn, *mark, doing);
    if (states != nullptr) StorePgRuleStates(conn, *states, doing);
    s.marks.MarkAndCommit(conn, batchId, doing);
    return Sent::Stored;
  } catch (const PgTimeout&) {
    // A server that does not answer: whatever it was doing is its own to
    // roll back once it reads the closed connection; the batch's id tells a
    // replay whether it committed.
    t.ensured = false;
    DropConnection(s, doing + ": the server did not answer in time");
    throw;
  } catch (...) {
    Settle(s, copying);
    t.ensured = false;
    throw;
  }
}

// A batch that keeps no row still moves its input's position. When the
// server cannot take it now, the position stays where it was: the rows
// after it are read again and discarded again.
void PostgresDatabase::StoreMarkAlone(PgSession& s, const InputMark& mark,
                                      const std::vector<lp::archive::RuleStateRow>* states) {
  if (!s.connection.Connected() && !ConnectLocked(s, false)) return;
  PGconn* conn = s.connection.get();
  const std::string doing = "storing the input position";
  try {
    Exec(conn, "BEGIN", doing);
    StorePgInputMark(conn, mark, doing);
    if (states != nullptr) StorePgRuleStates(conn, *states, doing);
    Exec(conn, "COMMIT", doing);
  } catch (const PgError& e) {
    Settle(s, false);
    if (e.transient) DropConnection(s, e.what());
  } catch (const PositionMoved&) {
    Settle(s, false);
    throw;  // the batch is refused: its reader was replaced
  }
}

// After a failed store: ends a COPY the server is in (which aborts the
// transaction), reads what it still sends, and rolls back. A connection
// that cannot be brought back to rest is dropped.
void PostgresDatabase::Settle(PgSession& s, bool copying) {
  try {
    SettleOrRaise(s, copying);
  } catch (const PgError& e) {
    DropConnection(s, std::string("after a failed store: ") + e.what());
  }
}

void PostgresDatabase::SettleOrRaise(PgSession& s, bool copying) {
  if (!s.connection.Connected()) return;
  PGconn* conn = s.connection.get();
  if (PQpipelineStatus(conn) != PQ_PIPELINE_OFF && PQexitPipelineMode(conn) != 1) {
    DropConnection(s, "the connection was left inside a pipeline");
    return;
  }
  if (copying) PQputCopyEnd(conn, "the batch was abandoned");
  while (PQtransactionStatus(conn) == PQTRANS_ACTIVE) {
    PGresult* r = NextResult(conn, "settling the connection");
    if (r == nullptr) {
      if (PQtransactionStatus(conn) == PQTRANS_ACTIVE) {
        DropConnection(s, "the connection did not come back to rest after a failed store");
        return;
      }
      break;
    }
    if (PQresultStatus(r) == PGRES_COPY_IN) PQputCopyEnd(conn, "the batch was abandoned");
    PQclear(r);
  }
  if (s.connection.Connected() && PQtransactionStatus(conn) != PQTRANS_IDLE) {
    if (PQsendQuery(conn, "ROLLBACK") == 1) LastResult(conn, "rolling back");
  }
}

}  // namespace lp::store
