/*
 * Keeps two small tables beside the archived rows: how far each input has been stored, and the
 * state of each rule per computer. The two store functions upsert on the caller's connection and
 * neither begin nor commit, so what they write stands or falls with the caller's transaction. They
 * need the tables made beforehand by the two set-up functions. The read functions instead open a
 * short-lived connection of their own, which makes the position table first and closes when they
 * return or raise.
 */
#include "store/PgInputMarks.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <tuple>

#include "store/Database.h"
#include "store/PgConnection.h"

namespace lp::store {
namespace {

// One element of an array literal: quoted, with its quotes and backslashes
// escaped, after a comma when not the first.
void AppendArrayElement(std::string& array, const std::string& value) {
  // An element adds at least its two quotes, even for an empty value, so an empty `array` means
  // that none was added yet. The values `a"b` and an empty one give `"a\"b",""`.
  if (!array.empty()) array.push_back(',');
  array.push_back('"');
  for (char c : value) {
    if (c == '"' || c == '\\') array.push_back('\\');
    array.push_back(c);
  }
  array.push_back('"');
}

constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS \"lp_input_positions\" (\"input\" TEXT PRIMARY KEY, "
    "\"position\" BIGINT NOT NULL, \"head\" TEXT NOT NULL, \"stored_at\" TIMESTAMPTZ NOT NULL DEFAULT now())";

}  // namespace

void SetUpPgInputMarks(PGconn* conn) { ExecCreate(conn, kCreate, "creating the input position table"); }

void StorePgInputMark(PGconn* conn, const InputMark& mark, std::string_view doing) {
  if (mark.expected != InputMark::kAnyPosition) {
    // Locked until the commit: two writers of one input check one after the other.
    PgResult r = ExecParams(conn, "SELECT \"position\" FROM \"lp_input_positions\" WHERE \"input\" = $1 FOR UPDATE",
                            {mark.input.c_str()}, doing);
    // An input without a row counts as standing at -1, which no row is needed to express. The
    // check comes before the upsert, so a mark it refuses by raising leaves the stored position
    // alone.
    CheckExpected(mark, PQntuples(r.get()) > 0 ? std::stoll(PQgetvalue(r.get(), 0, 0)) : -1);
  }
  // Held in a local because the parameter list takes bare pointers, which must stay valid until
  // the statement has run.
  const std::string position = std::to_string(mark.offset);
  ExecParams(conn,
             "INSERT INTO \"lp_input_positions\" (\"input\", \"position\", \"head\") VALUES ($1, $2, $3) "
             "ON CONFLICT (\"input\") DO UPDATE SET \"position\" = EXCLUDED.\"position\", "
             "\"head\" = EXCLUDED.\"head\", \"stored_at\" = now()",
             {mark.input.c_str(), position.c_str(), mark.head.c_str()}, doing);
}

namespace {

// A connection of its own to the server `url` names, the table made when missing. Raises.
PgConnPtr ConnectForMarks(const std::string& url) {
  const DatabaseUrl parsed = ParseDatabaseUrl(url);
  PgConnPtr conn(PQconnectdb(parsed.target.c_str()));
  // libpq returns null only when it cannot allocate the connection; a refused one still comes back
  // as an object holding the reason and the password to redact.
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
    const std::string reason = conn ? PQerrorMessage(conn.get()) : "out of memory";
    throw std::runtime_error("reading the input positions: cannot connect to " + RedactUrl(url) + ": " +
                             RedactSecrets(reason, conn ? PQpass(conn.get()) : ""));
  }
  PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);  // "already exists, skipping"
  // On a server never written to, the caller's SELECT then finds an empty table instead of failing
  // on a missing one.
  SetUpPgInputMarks(conn.get());
  return conn;
}

}  // namespace

void SetUpPgRuleStates(PGconn* conn) {
  const std::string doing = "creating the rule state table";
  ExecCreate(conn,
             "CREATE TABLE IF NOT EXISTS \"lp_rule_state\" (\"computer\" TEXT NOT NULL, \"rule\" TEXT NOT NULL, "
             "\"input\" TEXT NOT NULL, \"state\" TEXT NOT NULL, \"stored_at\" TIMESTAMPTZ NOT NULL DEFAULT now(), "
             "PRIMARY KEY (\"computer\", \"rule\"))",
             doing);
  ExecCreate(conn, "CREATE INDEX IF NOT EXISTS \"lp_rule_state_input\" ON \"lp_rule_state\" (\"input\")", doing);
}

void StorePgRuleStates(PGconn* conn, const std::vector<lp::archive::RuleStateRow>& rows, std::string_view doing) {
  if (rows.empty()) return;
  // One statement for the batch's rows: four arrays, bound as parameters.
  // In key order, so that two transactions upserting some of the same rows
  // take their locks in the same order and one waits for the other instead
  // of both deadlocking.
  std::vector<const lp::archive::RuleStateRow*> ordered;
  // Sorts pointers, so the caller's rows are neither copied nor reordered.
  ordered.reserve(rows.size());
  for (const lp::archive::RuleStateRow& row : rows) ordered.push_back(&row);
  std::sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
    return std::tie(a->computer, a->rule) < std::tie(b->computer, b->rule);
  });
  std::string arrays[4];
  for (const lp::archive::RuleStateRow* each : ordered) {
    const lp::archive::RuleStateRow& row = *each;
    // This order has to match $1 to $4 and the column list of the INSERT below.
    const std::string* values[] = {&row.computer, &row.rule, &row.input, &row.state};
    for (int i = 0; i < 4; ++i) AppendArrayElement(arrays[i], *values[i]);
  }
  for (std::string& array : arrays) array = "{" + array + "}";
  // unnest pairs the arrays by position, so element n of each makes row n. A computer and rule
  // pair may occur only once in `rows`: PostgreSQL raises an error when one ON CONFLICT DO UPDATE
  // would touch the same row twice.
  ExecParams(conn,
             "INSERT INTO \"lp_rule_state\" (\"computer\", \"rule\", \"input\", \"state\") "
             "SELECT * FROM unnest($1::text[], $2::text[], $3::text[], $4::text[]) "
             "ON CONFLICT (\"computer\", \"rule\") DO UPDATE SET "
             "\"input\" = EXCLUDED.\"input\", \"state\" = EXCLUDED.\"state\", \"stored_at\" = now()",
             {arrays[0].c_str(), arrays[1].c_str(), arrays[2].c_str(), arrays[3].c_str()}, doing);
}

bool ReadPgInputMark(const std::string& url, const std::string& input, InputMark& out) {
  if (ParseDatabaseUrl(url).kind != DatabaseUrl::Kind::Postgres) return false;
  auto conn = ConnectForMarks(url);
  PgResult r = ExecParams(conn.get(), "SELECT \"position\", \"head\" FROM \"lp_input_positions\" WHERE \"input\" = $1",
                          {input.c_str()}, "reading the input positions");
  // `out` is left as it was when there is no row.
  if (PQntuples(r.get()) == 0) return false;
  out.input = input;
  out.offset = std::stoll(PQgetvalue(r.get(), 0, 0));
  out.head = PQgetvalue(r.get(), 0, 1);
  return true;
}

std::vector<InputMark> ReadPgInputPartMarks(const std::string& url, const std::string& input) {
  std::vector<InputMark> marks;
  if (ParseDatabaseUrl(url).kind != DatabaseUrl::Kind::Postgres) return marks;
  auto conn = ConnectForMarks(url);
  // Compares what follows the first "]" with the whole input name: for "[2]a.log", strpos gives 3
  // and substr from 4 gives "a.log". Being an equality, it takes characters such as % in a name
  // literally. The rows come in no set order.
  PgResult r = ExecParams(conn.get(),
                          "SELECT \"input\", \"position\", \"head\" FROM \"lp_input_positions\" "
                          "WHERE left(\"input\", 1) = '[' AND strpos(\"input\", ']') > 0 "
                          "AND substr(\"input\", strpos(\"input\", ']') + 1) = $1",
                          {input.c_str()}, "reading the input positions");
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    // The mark keeps the stored name with its "[" PART "]" prefix, which tells the parts apart.
    marks.push_back({PQgetvalue(r.get(), i, 0), std::stoll(PQgetvalue(r.get(), i, 1)), PQgetvalue(r.get(), i, 2)});
  }
  return marks;
}

}  // namespace lp::store
