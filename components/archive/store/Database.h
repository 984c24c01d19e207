// The database code the archive and the monitor share: a connection to the
// SQLite file or the PostgreSQL server a URL names, and writers that store
// batches into its tables.
//
// Conventions:
//  1. A Database and its writers may be used from several threads at once;
//     stores into one Database run one after the other, or, on a PostgreSQL
//     server with StoreOptions::connections above one, on several
//     connections at once.
//  2. Values only ever travel as bound parameters (SQLite) or as COPY data
//     (PostgreSQL); identifiers are made only of names that pass
//     IsValidIdentifier, always between double quotes.
//  3. Write raises (std::invalid_argument for a batch the table cannot take,
//     std::runtime_error for the database failing) and then has written none
//     of the batch.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logicprocessor/RulesSettings.h"
#include "logicprocessor/archive/Archive.h"
#include "store/Batch.h"
#include "store/Schema.h"

namespace lp::store {

// Diagnostic levels, as the engine's log counts them.
inline constexpr int kLogError = 0;
inline constexpr int kLogWarning = 1;
inline constexpr int kLogInformation = 2;
using LogFunction = std::function<void(int level, const std::string& message)>;

// The default diagnostic sink: errors and warnings to standard error.
void LogToStderr(int level, const std::string& message);

struct StoreOptions {
  // The SQLite file where batches wait while the archive cannot take them.
  // PostgreSQL: while the server cannot be reached or does not answer;
  // SQLite, with spoolSqlite: while the file is locked past busyTimeout,
  // full, read-only or cannot be opened. Empty: no spool, such a store fails.
  std::string spoolPath;
  bool spoolSqlite = false;
  // SQLite (database and spool): how long a store waits for a lock held by
  // another connection before it fails.
  std::chrono::milliseconds busyTimeout{10000};
  // PostgreSQL: least time between two connection attempts while the server is away.
  std::chrono::milliseconds reconnectInterval{2000};
  // PostgreSQL: connection timeout, unless the URL sets connect_timeout.
  int connectTimeoutSeconds = 5;
  // PostgreSQL: longest time a statement may take on the server
  // (statement_timeout), and, a little longer, the longest a store waits for
  // the server's answer before it gives the connection up and the batch
  // goes to the spool. Zero: no limit.
  std::chrono::milliseconds statementTimeout{30000};
  // While batches wait in the spool and none comes, how often the archive
  // tries to replay them. Zero: only before a store and when closing.
  std::chrono::milliseconds idleReplayInterval{0};
  // PostgreSQL: the most connections stores from several threads use at
  // once, each batch on one of them (made as they are needed; 0 counts as 1).
  size_t connections = 1;
  LogFunction log = LogToStderr;
};

class TableWriter {
 public:
  virtual ~TableWriter() = default;
  // Stores the kept rows of `batch` in one transaction; the number stored (or
  // spooled). Raises as the conventions say.
  virtual int32_t Write(Batch& batch) = 0;
  // The outcome of a queued store: the rows stored (as Write counts them,
  // those that went to the spool too) and of them those spooled, or why
  // none was.
  using Settled = std::function<void(int32_t stored, int32_t spooled, std::exception_ptr error)>;
  // Queues the store of `batch` and returns before it is committed: false
  // when this writer only stores at once (then nothing was done; call
  // Write). The batch may change or go once Queue returns; `settled` is
  // called once, from another thread, when the transaction holding it has
  // committed or failed (at the latest by the Database's Close). Raises as
  // Write does for a batch it cannot read, and then queued nothing.
  virtual bool Queue(Batch& /*batch*/, Settled /*settled*/) { return false; }
};

// One batch for one table, for Database::WriteParts.
struct TablePart {
  TableWriter* writer;  // made by the Database the part is written to
  Batch* batch;
};

class Database {
 public:
  virtual ~Database() = default;
  // Opens the database (and, for PostgreSQL, the spool); false with `error`
  // set when it cannot take rows.
  virtual bool Open(std::string& error) = 0;
  // True when Write can take rows: SQLite open; PostgreSQL connected, or its
  // spool usable.
  virtual bool IsUsable() = 0;
  // A writer into `table`, created with its indexes when missing (at once
  // when the database can be reached, else before the first store). Null
  // only when the database is closed. The writer must not outlive the Database.
  virtual std::unique_ptr<TableWriter> OpenTable(const TableDef& table) = 0;
  // Stores the batch of each part into its writer's table, in order. SQLite
  // stores them all in one transaction, so a failure stores none; other
  // databases store each part in a transaction of its own. `stored` is set to
  // the number of parts stored, also when it raises (as Write does).
  virtual void WriteParts(const std::vector<TablePart>& parts, size_t& stored);
  // Waits for the store in flight, replays what the spool holds when the
  // server answers, and closes. Writes afterwards raise.
  virtual void Close() = 0;
};

// What a database URL names: an SQLite file's path, or a PostgreSQL URI as
// given. Raises std::invalid_argument for a URL that is neither, names no
// file, or holds a zero character.
struct DatabaseUrl {
  enum class Kind { Sqlite, Postgres } kind;
  std::string target;
};
DatabaseUrl ParseDatabaseUrl(std::string_view url);

// The Database a URL names: "sqlite:PATH" or "postgresql://..." (also
// "postgres://..."). Raises std::invalid_argument for any other text.
std::unique_ptr<Database> MakeDatabase(std::string_view url, const StoreOptions& options);

// The URL with any password replaced by "***", for messages: the password of
// the userinfo (RFC 3986: before the '@' that precedes the host) and any
// password= parameter.
std::string RedactUrl(std::string_view url);

// Raises std::invalid_argument when the userinfo of a PostgreSQL URL holds an
// unencoded '/', '?', '#' or '@', which libpq would take for the host, the
// port or the path (and then quote in its messages).
void CheckUserinfo(std::string_view url);

// A message from libpq, made safe to log: every occurrence of `password`
// (the one the connection used: PQpass) and every password in a URL or a
// password= it quotes are replaced by "***".
std::string RedactSecrets(std::string message, std::string_view password);

// The URL used when the settings name none, and the spool's file name in the
// log directory, as the archive's public header gives them.
using lp::archive::kDefaultDatabaseUrl;
using lp::archive::kSpoolFileName;
// The spool path for a log directory: kSpoolFileName in it ("." when empty).
std::string SpoolPathFor(std::u16string_view logDirectory);

// What the archive and the monitor take from the general settings: the
// database's URL (kDefaultDatabaseUrl when none is set) and the spool's path
// in the log directory.
struct SettingsPlaces {
  std::string databaseUrl;
  std::string spoolPath;
};
SettingsPlaces PlacesOf(IGeneralSettings& settings);

}  // namespace lp::store
