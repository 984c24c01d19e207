// Input positions in an SQLite archive: the table INPUT_POSITIONS, one row
// per input (its path), written in the transaction of the batch that reached
// that far.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "store/Batch.h"

namespace lp::store {

// Inside the batch's transaction: records `mark`, creating the table when
// missing. Raises sqlite::Error.
void StoreInputMark(sqlite3* db, const InputMark& mark, std::string_view doing);

// The mark stored for `input` in the SQLite archive `url` names (read-only);
// false when there is none, or the URL is not SQLite, or the file cannot be read.
bool ReadSqliteInputMark(std::string_view url, const std::string& input, InputMark& out);

// Every mark stored for a part of `input`: the rows whose INPUT is
// "[" PART "]" followed by `input`, in no particular order. Empty when none
// (or as ReadSqliteInputMark fails).
std::vector<InputMark> ReadSqliteInputPartMarks(std::string_view url, const std::string& input);

}  // namespace lp::store
