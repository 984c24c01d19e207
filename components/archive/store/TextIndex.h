// The index that finds the rows whose text column contains a given text
// (a search of the archive): a trigram index kept in step with the table by
// the database itself, so every way a row is stored (a batch, the spool's
// replay, another program) is indexed alike.
//
//  - SQLite: an FTS5 table <TABLE>_TEXT with the trigram tokenizer (case as
//    written, no positions), whose content is the table's own column, and
//    triggers that index each row inserted, and forget one deleted or changed.
//  - PostgreSQL: a GIN index IX_<TABLE>_<COLUMN>_TRGM of the pg_trgm
//    extension, when the server has the extension or lets the archive's user
//    create it; without it a search reads rows.
#pragma once

#include <libpq-fe.h>

#include <string>

#include "store/Schema.h"
#include "store/Sqlite.h"

namespace lp::store {

// The SQLite table that indexes `def.textColumn`.
std::string SqliteTextIndexName(const TableDef& def);
// Whether the index table and its triggers exist.
bool SqliteTextIndexComplete(sqlite::Connection& db, const TableDef& def);
// Creates what is missing, inside the caller's transaction; a new index of a
// table that has rows already indexes them (about 4 µs per row). Raises
// sqlite::Error.
void EnsureSqliteTextIndex(sqlite::Connection& db, const TableDef& def);

// The PostgreSQL index of `def.textColumn`.
std::string PgTextIndexName(const TableDef& def);
// Creates the extension and the index when they can be had; false when the
// server has no pg_trgm for this user (searches then read rows). Raises
// PgError only for a failure of the connection.
bool EnsurePgTextIndex(PGconn* conn, const TableDef& def);

}  // namespace lp::store
