// The archive's text index: what finds the rows whose message contains a
// text. It costs every store several times what the other indexes do, so
// the archive makes it only when asked (docs/archive.md); once made, the
// database keeps it in step by itself.
#pragma once

#include <string>
#include <vector>

#include "logicprocessor/Export.h"

namespace lp::archive {

// Makes the text index of both archive tables in the database `url` names
// (as CreateDbAccessForUrl takes it; the tables are made first when
// missing), indexing the rows they hold already; an index already there is
// left as it is. Returns the indexes' names. Holds the database's write lock
// while it indexes (SQLite: about 4 µs per row). Raises std::invalid_argument
// for a URL of neither kind and std::runtime_error when the database cannot
// be reached or refuses (a PostgreSQL server without the pg_trgm extension
// for this user: with the server's reason).
LP_COMPONENT_API std::vector<std::string> AddTextIndex(const std::string& url);

// Drops the text index again (searches then read rows); returns the names
// dropped. Raises as AddTextIndex.
LP_COMPONENT_API std::vector<std::string> DropTextIndex(const std::string& url);

}  // namespace lp::archive
