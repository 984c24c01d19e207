// The archive on a PostgreSQL server, with the spool for the times the server
// cannot be reached.
#pragma once

#include <memory>
#include <string>

#include "store/Database.h"

namespace lp::store {

// `url` is a libpq connection URI ("postgresql://...").
std::unique_ptr<Database> MakePostgresDatabase(std::string url, const StoreOptions& options);

}  // namespace lp::store
