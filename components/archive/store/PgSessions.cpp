// The PostgreSQL archive's pool of connections: a store takes a free one (a
// connected one first), a new one while the pool is below its most and every
// connection is busy, and otherwise waits for one to be given back.
#include <algorithm>
#include <stdexcept>

#include "store/PgInputMarks.h"
#include "store/PostgresStore.h"

namespace lp::store {

// The set-up callback captures this, so a session must keep its address once made; the pool holds
// each one through a unique_ptr, which lets the vector grow without moving it. marks is declared
// before connection and so exists before the callback can run.
PgSession::PgSession(const std::string& url, const StoreOptions& options, PgReach& reach)
    : connection(url, options, reach, [this](PGconn* conn) {
        marks.SetUp(conn);
        SetUpPgInputMarks(conn);
        SetUpPgRuleStates(conn);
      }) {}

PgSession& PostgresDatabase::Take() {
  std::unique_lock lock(mutex);
  const size_t most = std::max<size_t>(1, options.connections);
  for (;;) {
    if (closed) throw std::runtime_error("the connection to PostgreSQL is closed");
    PgSession* pick = nullptr;
    for (const auto& s : sessions) {
      // The first free session is picked, and a later one replaces it only when that one is
      // connected and the pick is not.
      if (!s->busy && (pick == nullptr || (!pick->up && s->up))) pick = s.get();
    }
    if (pick == nullptr && sessions.size() < most) {
      sessions.push_back(std::make_unique<PgSession>(url, options, reach));
      pick = sessions.back().get();
    }
    if (pick != nullptr) {
      pick->busy = true;
      return *pick;
    }
    freed.wait(lock);
  }
}

void PostgresDatabase::GiveBack(PgSession& s) {
  {
    std::lock_guard lock(mutex);
    s.busy = false;
  }
  // Take and Close wait on the same condition for different things, so waking a single waiter
  // could wake the wrong one.
  freed.notify_all();
}

PgTable& PostgresDatabase::TableOf(PgSession& s, const std::string& table) {
  const TableDef* def = nullptr;
  {
    std::lock_guard lock(mutex);
    // Raises std::out_of_range for a table that OpenTable has not registered.
    def = tableDefs.at(table);
  }
  PgTable& t = s.tables[table];
  t.def = def;
  return t;
}

void PostgresDatabase::UpdateUsable() {
  const bool spooling = spool && spool->IsOpen();
  // The mutex is taken here, so no caller may hold it.
  std::lock_guard lock(mutex);
  bool up = false;
  for (const auto& s : sessions) up = up || s->up.load();
  usable = !closed && (up || spooling);
}

bool PostgresDatabase::ConnectLocked(PgSession& s, bool force) {
  bool fresh = false;
  const bool connected = s.connection.Connect(force, SpoolNote(), fresh);
  if (fresh) {
    // What was ensured over the old connection is not taken for granted on a new one.
    for (auto& [name, t] : s.tables) t.ensured = false;
  }
  s.up = connected;
  UpdateUsable();
  return connected;
}

void PostgresDatabase::DropConnection(PgSession& s, const std::string& why) {
  s.connection.Drop(why, SpoolNote());
  for (auto& [name, t] : s.tables) t.ensured = false;
  s.up = false;
  UpdateUsable();
}

}  // namespace lp::store
