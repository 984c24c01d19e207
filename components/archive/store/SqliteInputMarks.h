// Input positions in an SQLite archive: the table INPUT_POSITIONS, one row
// per input (its path), written in the transaction of the batch that reached
// that far. And the ids of batches replayed from the spool: the table
// LP_ARCHIVE_BATCHES, written in the replay's transaction.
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

// Inside a replayed batch's transaction: true when the archive holds
// `batchId` already (the batch was stored and its removal from the spool was
// lost); else records it. Raises sqlite::Error.
bool SqliteBatchStoredElseRecord(sqlite3* db, const std::string& batchId, const std::string& table,
                                 std::string_view doing);
// Inside a transaction that stores new rows of `table`: forgets the ids of
// its replayed batches (the spool holds none of them any more). Raises.
void ForgetSqliteBatchIds(sqlite3* db, const std::string& table, std::string_view doing);

// The mark stored for `input` in the SQLite archive `url` names (read-only);
// false when there is none, or the URL is not SQLite, or the file cannot be read.
// Inside the batch's transaction: upserts each row into RULE_STATE, creating
// the table when missing. Raises sqlite::Error.
void StoreSqliteRuleStates(sqlite3* db, const std::vector<lp::archive::RuleStateRow>& rows, std::string_view doing);

bool ReadSqliteInputMark(std::string_view url, const std::string& input, InputMark& out);

// Every mark stored for a part of `input`: the rows whose INPUT is
// "[" PART "]" followed by `input`, in no particular order. Empty when none
// (or as ReadSqliteInputMark fails).
std::vector<InputMark> ReadSqliteInputPartMarks(std::string_view url, const std::string& input);

}  // namespace lp::store
