// The archive in an SQLite file.
#pragma once

#include <memory>
#include <string>

#include "store/Database.h"

namespace lp::store {

// `path` is the file; its folder is made when missing.
std::unique_ptr<Database> MakeSqliteDatabase(std::string path, const StoreOptions& options);

// The SQL type an SQLite or PostgreSQL table gives a column of `type`.
const char* SqlType(int32_t type);

}  // namespace lp::store
