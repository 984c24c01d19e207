// The archive component beyond its factory: an IDBAccess for a database URL
// given directly, and the options CreateDbAccess otherwise takes from the
// general settings. See docs/archive.md for the tables and the spool.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "logicprocessor/Database.h"
#include "logicprocessor/Export.h"

namespace lp::archive {

// The URL used when the settings name none.
inline constexpr const char* kDefaultDatabaseUrl = "sqlite:var/archive.db";
// The spool's file name, in the log directory (the monitor shares the file).
inline constexpr const char* kSpoolFileName = "LogicProcessor-spool.db";

struct Options {
  // The SQLite file where batches wait while the archive cannot take them:
  // a PostgreSQL server away or not answering within statementTimeout; with
  // spoolSqlite, an SQLite file locked past busyTimeout, full, read-only or
  // that cannot be opened. Empty: no spool, such stores fail.
  std::string spoolPath;
  bool spoolSqlite = false;
  // How long a store waits for an SQLite file (database or spool) that
  // another connection holds locked.
  std::chrono::milliseconds busyTimeout{10000};
  // PostgreSQL: least time between two connection attempts while the server
  // is away (a store in between goes straight to the spool).
  std::chrono::milliseconds reconnectInterval{2000};
  // PostgreSQL: longest a statement may run on the server (statement_timeout)
  // and, 2 s longer, the longest a store waits for the server's answer (a
  // server that does not answer at all) before the connection is given up
  // and the batch goes to the spool. Zero: no limit.
  std::chrono::milliseconds statementTimeout{30000};
  // While batches wait in the spool and no new batch comes, how often they
  // are tried (a service). Zero: only before the next store and at the end.
  std::chrono::milliseconds idleReplayInterval{0};
  // PostgreSQL: how many connections the stores of several threads may use
  // at once (each batch still in one transaction on one of them); made as
  // stores find the others busy. A host sets it to its engine threads. 0
  // counts as 1: one store at a time.
  size_t connections = 1;
  // Diagnostics, level 0 error, 1 warning, 2 information. Empty: errors and
  // warnings go to standard error.
  std::function<void(int level, const std::string& message)> log;
};

// The options CreateDbAccess starts from (its spool path comes from the log
// directory of the general settings): a host sets them before it makes its
// first processor.
LP_COMPONENT_API void SetDefaultOptions(const Options& options);

// The URL with any password replaced by "***", for messages.
LP_COMPONENT_API std::string RedactedUrl(std::string_view url);

// The spool path for a log directory: kSpoolFileName in it ("." when empty).
LP_COMPONENT_API std::string SpoolPathFor(std::u16string_view logDirectory);

// The rows the archive recordsets of this process were given to store since
// it started: stored (in the database, or in the spool), and refused, that is
// in a StoreRows that raised, so the archive does not hold them; and of the
// stored ones, those that went to the spool because the PostgreSQL server
// could not take them then (they are stored when it answers). The engine only
// logs a refused batch; a host compares two readings to learn what its batch
// came to.
struct StoreTotals {
  int64_t rowsStored = 0;
  int64_t rowsRefused = 0;
  int64_t batchesRefused = 0;
  int64_t rowsSpooled = 0;
  // Of this thread's batches (GetStoreTotalsOfThisThread): those queued to
  // be stored (SetStoresQueued), whose rows this thread's other totals do
  // not count (TakeQueuedStoreOutcome tells what each came to).
  int64_t batchesQueued = 0;
};
LP_COMPONENT_API StoreTotals GetStoreTotals();
// The same, counting only the stores made on the calling thread (the engine
// stores a batch on the thread that hands it over).
LP_COMPONENT_API StoreTotals GetStoreTotalsOfThisThread();

// Whether the stores made on the calling thread may be queued: a batch is
// then converted (SQLite) or encoded (PostgreSQL) on the calling thread and
// handed over, and StoreRows returns before it is committed (its input mark
// and rule states go into the same transaction, as always). SQLite: the
// archive's writer thread stores it. PostgreSQL: a thread of the archive
// for each calling thread stores its batches in their order on the pool of
// connections, or spools them while the server is away. At most two
// batches of one thread wait so; a third StoreRows waits for the first. A
// queued batch counts in GetStoreTotalsOfThisThread().batchesQueued at once,
// in GetStoreTotals() once settled, and TakeQueuedStoreOutcome tells what
// it came to. Stores through the SQLite spool are made at once, as without
// it. Off by default.
LP_COMPONENT_API void SetStoresQueued(bool queued);
// What the queued store number `batch` of this thread came to (its number:
// batchesQueued just after it was queued): the rows stored (rowsSpooled: of
// them those that went to the spool), or refused with batchesRefused 1. Waits for it when `wait`, else false while it is not
// settled; false for a number this thread never queued or already took.
LP_COMPONENT_API bool TakeQueuedStoreOutcome(int64_t batch, bool wait, StoreTotals& outcome);

// Event rows (syslog messages, W3C entries) that wait in the spool file
// `spoolPath` for the PostgreSQL server; batches the server refused for good
// and the monitor's counter reports are not counted. 0 when there is no
// spool file. Raises std::runtime_error when the file cannot be read.
LP_COMPONENT_API int64_t RowsWaitingInSpool(const std::string& spoolPath);

// Input positions. A host that reads a file sets, on the thread that hands
// batches to the engine, the mark of the rows it hands over; the archive
// stores `*mark` (read when the batch is stored, so the host may move the
// offset between batches) in the same transaction as the rows of every
// batch stored from that thread, into the table INPUT_POSITIONS (SQLite) or
// lp_input_positions (PostgreSQL). Null: no mark. `mark` must stay valid
// until it is set again. A batch that goes to the spool carries its mark,
// stored in the transaction that replays it.
struct InputPosition {
  std::string input;
  int64_t offset = 0;
  std::string head;
  // When set (not INT64_MIN): the position this reader last stored (-1:
  // none). A batch whose transaction finds another stores nothing and raises
  // (a reader that another one replaced, such as a Kafka member the group
  // gave up on, cannot store behind the new one). Not kept in the spool.
  int64_t expected = INT64_MIN;
};
LP_COMPONENT_API void SetInputMark(const InputPosition* mark);
// The position an earlier run stored for `input`: the furthest a batch
// waiting in the spool `spoolPath` carries (it is stored when the batch is
// replayed, after what the archive holds), else the one the archive `url`
// names holds; false when there is none (or neither can be read, which is
// said on standard error).
LP_COMPONENT_API bool ReadInputPosition(const std::string& url, const std::string& spoolPath,
                                        const std::string& input, InputPosition& out);
// A host that hands the rows of one input to several threads marks each
// thread's share as an input of its own, named "[" PART "]" followed by the
// input's name. Every position stored for such a part of `input` (each
// part's from the spool when a batch waiting there carries one); empty when
// none (as ReadInputPosition).
LP_COMPONENT_API std::vector<InputPosition> ReadInputPartPositions(const std::string& url,
                                                                   const std::string& spoolPath,
                                                                   const std::string& input);
// The position stored for `input` in an SQLite or a PostgreSQL archive; raises std::runtime_error
// when the PostgreSQL server cannot be asked and std::invalid_argument for a
// URL that is neither (a reader that went on without the position would
// store rows twice). False when none is stored (or the SQLite file does not
// exist yet).
LP_COMPONENT_API bool ReadStoredPosition(const std::string& url, const std::string& input, InputPosition& out);

// An IDBAccess over the database `url` (UTF-8) names: "sqlite:PATH" (a path
// relative to the working directory, or "sqlite:///absolute/path") or
// "postgresql://..." (a libpq URI). Null, with the reason logged, for a URL
// that is neither. The caller ends it with Release. CreateDbAccess is this
// with the URL and log directory of the general settings.
LP_COMPONENT_API IDBAccess* CreateDbAccessForUrl(const std::string& url, const Options& options);

}  // namespace lp::archive
