// The archive in an SQLite file.
#pragma once

#include <memory>
#include <string>

#include "store/Database.h"

namespace lp::store {

// `path` is the file; its folder is made when missing.
std::unique_ptr<Database> MakeSqliteDatabase(std::string path, const StoreOptions& options);

// The same with the spool of `options` (SqliteSpooling.cpp): a batch the
// file cannot take for its condition (locked past the busy timeout, full,
// read-only, not a database, not to be opened) waits in the spool and is
// replayed, in order, before the next batch of its table that the file takes.
std::unique_ptr<Database> MakeSpoolingSqliteDatabase(std::string path, const StoreOptions& options);

// The SQL type an SQLite or PostgreSQL table gives a column of `type`.
const char* SqlType(int32_t type);

}  // namespace lp::store
