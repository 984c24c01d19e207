// The index that finds the rows whose text column contains a given text (a
// search of the archive). It costs every store (see bench/README.md), so the
// archive makes it only when asked (`logicprocessor text-index`); once made,
// the database itself keeps it in step with the table, so every way a row is
// stored (a batch, the spool's replay, another program) is indexed alike.
//
//  - SQLite: an FTS5 table <TABLE>_TEXT with the trigram tokenizer (case as
//    written, no positions), whose content is the table's own column, and
//    triggers that index each row inserted, and forget one deleted or changed.
//  - PostgreSQL: a GIN index IX_<TABLE>_<COLUMN>_TRGM of the pg_trgm
//    extension, which the server must have and let the archive's user add.
#pragma once

#include <libpq-fe.h>

#include <string>

#include "store/Schema.h"
#include "store/Sqlite.h"

namespace lp::store {

// The SQLite table that indexes `def.textColumn`.
std::string SqliteTextIndexName(const TableDef& def);
// Creates what is missing, inside the caller's transaction; a new index of a
// table that has rows already indexes them (about 4 µs per row). Raises
// sqlite::Error.
void EnsureSqliteTextIndex(sqlite::Connection& db, const TableDef& def);
// Drops the index table and its triggers.
void DropSqliteTextIndex(sqlite::Connection& db, const TableDef& def);

// The PostgreSQL index of `def.textColumn`.
std::string PgTextIndexName(const TableDef& def);
// Creates the extension (when missing) and the index. Raises PgError, with
// the server's reason when it has no pg_trgm for this user.
void EnsurePgTextIndex(PGconn* conn, const TableDef& def);
void DropPgTextIndex(PGconn* conn, const TableDef& def);

}  // namespace lp::store
