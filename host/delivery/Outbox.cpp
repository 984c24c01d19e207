/*
 * Keeps messages in an SQLite file until they are delivered or given up. A message enters the
 * waiting table through Add and is read by Due; afterwards it is removed, postponed, held for a
 * digest or moved to the dead table, from which Retry brings it back. The held flag splits the
 * waiting rows: Due and NextDue see only those without it, Held and HeldRecipients only those with
 * it. Changes that take several statements run in one transaction, so an interrupted one does not
 * leave half of its rows changed.
 */
#include "delivery/Outbox.h"

#include <algorithm>
#include <chrono>

namespace lp::host::delivery {
namespace {

using lp::store::sqlite::ColumnText;
using lp::store::sqlite::Statement;
using lp::store::sqlite::Transaction;

// Run at every opening; IF NOT EXISTS leaves present tables and their rows alone. SQLite gives a
// new row an id above the largest one present, so ordering by id is ordering by arrival. The index
// begins with channel and held because the sender's queries fix both before they look at due.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS waiting(
  id INTEGER PRIMARY KEY,
  channel TEXT NOT NULL,
  recipient TEXT NOT NULL,
  alert TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  created REAL NOT NULL,
  due REAL NOT NULL,
  held INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS waiting_due ON waiting(channel, held, due);
CREATE TABLE IF NOT EXISTS dead(
  id INTEGER PRIMARY KEY,
  channel TEXT NOT NULL,
  recipient TEXT NOT NULL,
  alert TEXT NOT NULL,
  attempts INTEGER NOT NULL,
  created REAL NOT NULL,
  failed REAL NOT NULL,
  answer TEXT NOT NULL);
)sql";

// Parameters are numbered from 1. SQLITE_TRANSIENT makes SQLite copy the text, so the string may
// go away before the statement runs.
void Bind(Statement& s, int index, const std::string& text) {
  sqlite3_bind_text(s.get(), index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// The reset at the end lets the caller bind new values and run the same statement again, as the
// loops over ids and messages do.
void Run(Statement& s, const char* doing) {
  while (s.Step(doing)) {
  }
  s.Reset();
}

// Runs `sql` (one parameter, the id) for each of `ids`, in one transaction.
void ForEachId(sqlite3* db, const char* sql, const std::vector<int64_t>& ids, const char* doing,
               void (*bindRest)(Statement&, const void*), const void* rest) {
  // Nothing to change, so no transaction is opened and no write lock is asked for.
  if (ids.empty()) return;
  Transaction transaction(db, doing);
  Statement s(db, sql);
  for (int64_t id : ids) {
    // Parameter 1 is always the id; a statement with more parameters has them set by bindRest,
    // from 2 upwards.
    sqlite3_bind_int64(s.get(), 1, id);
    if (bindRest != nullptr) bindRest(s, rest);
    Run(s, doing);
  }
  transaction.Commit();
}

// The columns a waiting message and a dead letter start with: id, channel,
// recipient, alert, attempts, created.
void ReadMessageColumns(Statement& s, StoredMessage& m) {
  // Columns are read by position, from 0, so each query read through here must select these six
  // first and in this order.
  m.id = sqlite3_column_int64(s.get(), 0);
  m.message.channel = ColumnText(s.get(), 1);
  m.message.recipient = ColumnText(s.get(), 2);
  m.message.alert = ColumnText(s.get(), 3);
  m.attempts = sqlite3_column_int(s.get(), 4);
  m.created = sqlite3_column_double(s.get(), 5);
}

WaitingMessage ReadWaiting(Statement& s) {
  WaitingMessage m;
  ReadMessageColumns(s, m);
  m.due = sqlite3_column_double(s.get(), 6);
  m.lastError = ColumnText(s.get(), 7);
  return m;
}

// The order has to match ReadWaiting: the six common columns, then due as column 6 and last_error
// as column 7.
constexpr const char* kColumns = "id, channel, recipient, alert, attempts, created, due, last_error";

}  // namespace

Outbox::Outbox(const std::string& path, bool forSender) {
  db.Open(path, std::chrono::milliseconds(30000), !forSender);
  // A connection that could only be opened for reading is refused here, with the path in the
  // message, before the schema is run.
  if (db.ReadOnly()) {
    throw lp::store::sqlite::Error(SQLITE_READONLY, "the outbox " + path + " cannot be written");
  }
  db.Exec(kSchema, "making the outbox's tables");
}

// A new message is due at once, since created and due are both `now`. Attempts, held and
// last_error take their defaults from the schema.
void Outbox::Add(const std::vector<Message>& messages, double now) {
  if (messages.empty()) return;
  Transaction transaction(db.get(), "adding to the outbox");
  Statement s(db.get(), "INSERT INTO waiting(channel, recipient, alert, created, due) VALUES(?,?,?,?,?)");
  for (const Message& m : messages) {
    Bind(s, 1, m.channel);
    Bind(s, 2, m.recipient);
    Bind(s, 3, m.alert);
    sqlite3_bind_double(s.get(), 4, now);
    sqlite3_bind_double(s.get(), 5, now);
    Run(s, "adding to the outbox");
  }
  transaction.Commit();
}

// Binds only what is given, in the fixed order channel, recipient, time, limit. An empty channel,
// a null recipient, a negative time or a limit of 0 means that `sql` has no such placeholder. Due
// thus binds channel 1, time 2, limit 3, while Held binds channel 1, recipient 2, limit 3.
std::vector<WaitingMessage> Outbox::Select(const char* sql, const std::string& channel,
                                           const std::string* recipient, double now, int limit) {
  Statement s(db.get(), sql);
  int index = 1;
  if (!channel.empty()) Bind(s, index++, channel);
  if (recipient != nullptr) Bind(s, index++, *recipient);
  if (now >= 0) sqlite3_bind_double(s.get(), index++, now);
  if (limit > 0) sqlite3_bind_int(s.get(), index++, limit);
  std::vector<WaitingMessage> found;
  while (s.Step("reading the outbox")) found.push_back(ReadWaiting(s));
  return found;
}

// Ordered by id and not by due: if message 5 was postponed and 8 is new, 5 still goes first once
// both are due.
std::vector<WaitingMessage> Outbox::Due(const std::string& channel, double now, int limit) {
  const std::string sql = std::string("SELECT ") + kColumns +
                          " FROM waiting WHERE channel=? AND held=0 AND due<=? ORDER BY id LIMIT ?";
  return Select(sql.c_str(), channel, nullptr, now, limit);
}

std::optional<double> Outbox::NextDue(const std::string& channel) {
  Statement s(db.get(), "SELECT MIN(due) FROM waiting WHERE channel=? AND held=0");
  Bind(s, 1, channel);
  // MIN without GROUP BY gives one row even when nothing matches, holding NULL. Read as a number
  // that would be 0, a time long past, so it is turned into "nothing due" here.
  if (!s.Step("reading the outbox") || sqlite3_column_type(s.get(), 0) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_double(s.get(), 0);
}

// The rows stay in the waiting table with their due time and attempts; only the flag hides them
// from Due and NextDue.
void Outbox::Hold(const std::vector<int64_t>& ids) {
  ForEachId(db.get(), "UPDATE waiting SET held=1 WHERE id=?", ids, "holding messages for a digest", nullptr,
            nullptr);
}

Outbox::HeldSummary Outbox::Held(const std::string& channel, const std::string& recipient, int listed) {
  HeldSummary summary;
  {
    Statement s(db.get(), "SELECT id, attempts FROM waiting WHERE channel=? AND recipient=? AND held=1 ORDER BY id");
    Bind(s, 1, channel);
    Bind(s, 2, recipient);
    while (s.Step("reading held messages")) {
      summary.ids.push_back(sqlite3_column_int64(s.get(), 0));
      // The digest is taken to have been tried as often as its most-tried message: attempts of 0,
      // 2 and 1 give 2.
      summary.attempts = std::max(summary.attempts, sqlite3_column_int(s.get(), 1));
    }
  }
  {
    // Counts per rule and computer, read out of the stored alert JSON, with the group whose first
    // message is oldest in front. Held rows A/x, B/y, A/x give A/x with 2, then B/y with 1.
    Statement s(db.get(),
                "SELECT json_extract(alert, '$.rule'), json_extract(alert, '$.computer'), COUNT(*) FROM waiting "
                "WHERE channel=? AND recipient=? AND held=1 GROUP BY 1, 2 ORDER BY MIN(id)");
    Bind(s, 1, channel);
    Bind(s, 2, recipient);
    while (s.Step("reading held messages")) {
      summary.groups.push_back({std::string(ColumnText(s.get(), 0)), std::string(ColumnText(s.get(), 1)),
                                sqlite3_column_int64(s.get(), 2)});
    }
  }
  const std::string sql = std::string("SELECT ") + kColumns +
                          " FROM waiting WHERE channel=? AND recipient=? AND held=1 ORDER BY id LIMIT ?";
  // `listed` limits only these full messages; the ids and groups above cover all that is held. A
  // limit of 0 must not reach Select, which would leave the LIMIT placeholder unbound.
  if (listed > 0) summary.first = Select(sql.c_str(), channel, &recipient, -1, listed);
  return summary;
}

std::vector<std::string> Outbox::HeldRecipients(const std::string& channel) {
  Statement s(db.get(), "SELECT DISTINCT recipient FROM waiting WHERE channel=? AND held=1");
  Bind(s, 1, channel);
  std::vector<std::string> recipients;
  while (s.Step("reading the outbox")) recipients.emplace_back(ColumnText(s.get(), 0));
  return recipients;
}

// Covers all channels. Due times are kept, so a released message whose time has passed can be sent
// right away.
void Outbox::ReleaseHeld() { db.Exec("UPDATE waiting SET held=0 WHERE held=1", "releasing held messages"); }

// An id that is no longer there deletes nothing and is no error.
void Outbox::Remove(const std::vector<int64_t>& ids) {
  ForEachId(db.get(), "DELETE FROM waiting WHERE id=?", ids, "removing delivered messages", nullptr, nullptr);
}

// Clearing held puts the messages of a failed digest back among the ordinary ones, each with one
// more attempt. The parameters are numbered because the id, bound as 1, comes last in the SQL
// text.
void Outbox::Postpone(const std::vector<int64_t>& ids, double due, const std::string& error) {
  // ForEachId takes a plain function pointer, so the lambda cannot capture; both values travel
  // through the untyped pointer instead.
  struct Rest {
    double due;
    const std::string* error;
  } rest{due, &error};
  ForEachId(db.get(), "UPDATE waiting SET attempts=attempts+1, held=0, due=?2, last_error=?3 WHERE id=?1", ids,
            "postponing messages",
            [](Statement& s, const void* r) {
              const Rest& x = *static_cast<const Rest*>(r);
              sqlite3_bind_double(s.get(), 2, x.due);
              Bind(s, 3, *x.error);
            },
            &rest);
}

// Copying comes before deleting, as the copy reads the waiting row. The refused attempt is counted
// on the way: a row with 2 attempts is buried with 3. The server's answer is stored, the earlier
// last_error is not.
void Outbox::Bury(const std::vector<int64_t>& ids, const std::string& answer, double now) {
  if (ids.empty()) return;
  Transaction transaction(db.get(), "moving messages to the dead letters");
  Statement copy(db.get(),
                 "INSERT INTO dead(channel, recipient, alert, attempts, created, failed, answer) "
                 "SELECT channel, recipient, alert, attempts+1, created, ?2, ?3 FROM waiting WHERE id=?1");
  Statement remove(db.get(), "DELETE FROM waiting WHERE id=?");
  for (int64_t id : ids) {
    sqlite3_bind_int64(copy.get(), 1, id);
    sqlite3_bind_double(copy.get(), 2, now);
    Bind(copy, 3, answer);
    Run(copy, "moving messages to the dead letters");
    sqlite3_bind_int64(remove.get(), 1, id);
    Run(remove, "moving messages to the dead letters");
  }
  transaction.Commit();
}

// Held messages and those not yet due are included, for all channels.
std::vector<WaitingMessage> Outbox::Waiting() {
  const std::string sql = std::string("SELECT ") + kColumns + " FROM waiting ORDER BY id";
  return Select(sql.c_str(), "", nullptr, -1, 0);
}

std::vector<DeadMessage> Outbox::Dead() {
  Statement s(db.get(), "SELECT id, channel, recipient, alert, attempts, created, failed, answer FROM dead ORDER BY id");
  std::vector<DeadMessage> found;
  while (s.Step("reading the dead letters")) {
    DeadMessage m;
    ReadMessageColumns(s, m);
    m.failed = sqlite3_column_double(s.get(), 6);
    m.answer = ColumnText(s.get(), 7);
    found.push_back(std::move(m));
  }
  return found;
}

// Counts held rows too. COUNT gives exactly one row even for an empty table, so the result of Step
// is not looked at.
int64_t Outbox::WaitingCount() {
  Statement s(db.get(), "SELECT COUNT(*) FROM waiting");
  s.Step("counting the outbox");
  return sqlite3_column_int64(s.get(), 0);
}

std::vector<std::pair<std::string, int64_t>> Outbox::WaitingByChannel() {
  Statement s(db.get(), "SELECT channel, COUNT(*) FROM waiting GROUP BY channel ORDER BY channel");
  std::vector<std::pair<std::string, int64_t>> channels;
  while (s.Step("counting the outbox")) channels.emplace_back(ColumnText(s.get(), 0), sqlite3_column_int64(s.get(), 1));
  return channels;
}

int64_t Outbox::WaitingCount(const std::string& channel) {
  Statement s(db.get(), "SELECT COUNT(*) FROM waiting WHERE channel=?");
  Bind(s, 1, channel);
  s.Step("counting the outbox");
  return sqlite3_column_int64(s.get(), 0);
}

// A held message counts whatever its due time. For time 100, rows due at 90, 100 and 130 plus a
// held one due at 130 give 3.
int64_t Outbox::DueBy(const std::string& channel, double time) {
  Statement s(db.get(), "SELECT COUNT(*) FROM waiting WHERE channel=? AND (held=1 OR due<=?)");
  Bind(s, 1, channel);
  sqlite3_bind_double(s.get(), 2, time);
  s.Step("counting the outbox");
  return sqlite3_column_int64(s.get(), 0);
}

int64_t Outbox::DeadCount() {
  Statement s(db.get(), "SELECT COUNT(*) FROM dead");
  s.Step("counting the dead letters");
  return sqlite3_column_int64(s.get(), 0);
}

// Returns how many dead letters came back, not how many waiting messages were made due; the count
// has to be taken before the table is emptied.
int64_t Outbox::Retry(double now) {
  Transaction transaction(db.get(), "retrying the outbox");
  const int64_t dead = DeadCount();
  // Dead letters keep their attempts and creation time, and the answer becomes the last error.
  // They get new ids, so they queue up behind what is already waiting, in their old order.
  Statement back(db.get(),
                 "INSERT INTO waiting(channel, recipient, alert, attempts, created, due, last_error) "
                 "SELECT channel, recipient, alert, attempts, created, ?1, answer FROM dead ORDER BY id");
  sqlite3_bind_double(back.get(), 1, now);
  Run(back, "retrying the dead letters");
  db.Exec("DELETE FROM dead", "retrying the dead letters");
  // Applies to the whole table: messages backing off and held ones become due now as well.
  Statement due(db.get(), "UPDATE waiting SET due=?1, held=0");
  sqlite3_bind_double(due.get(), 1, now);
  Run(due, "retrying the outbox");
  transaction.Commit();
  return dead;
}

// Each count is read before its DELETE and in the same transaction, so the result matches what was
// removed. With 3 dead and 4 waiting, Purge(false) returns 3 and Purge(true) returns 7.
int64_t Outbox::Purge(bool waiting) {
  Transaction transaction(db.get(), "purging the outbox");
  int64_t removed = DeadCount();
  db.Exec("DELETE FROM dead", "purging the dead letters");
  if (waiting) {
    removed += WaitingCount();
    db.Exec("DELETE FROM waiting", "purging the outbox");
  }
  transaction.Commit();
  return removed;
}

}  // namespace lp::host::delivery
