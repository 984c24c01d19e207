// Input positions on a PostgreSQL server: the table lp_input_positions, one
// row per input, written in the transaction of the batch that reached that
// far (as INPUT_POSITIONS in an SQLite archive).
#pragma once

#include <libpq-fe.h>

#include <string>
#include <string_view>
#include <vector>
#include <vector>

#include "store/Batch.h"

namespace lp::store {

// On every new connection: creates the table when missing. Raises PgError.
void SetUpPgInputMarks(PGconn* conn);

// Inside the batch's transaction: records `mark`. Raises PgError.
void StorePgInputMark(PGconn* conn, const InputMark& mark, std::string_view doing);

// On every new connection: the rule state table (lp_rule_state). Raises PgError.
void SetUpPgRuleStates(PGconn* conn);
// Inside the batch's transaction: upserts each row. Raises PgError.
void StorePgRuleStates(PGconn* conn, const std::vector<lp::archive::RuleStateRow>& rows, std::string_view doing);

// The mark stored for `input` on the server `url` names, on a connection of
// its own; false when there is none. Raises std::runtime_error when the
// server cannot be asked (a caller that goes on without it would store rows
// twice).
bool ReadPgInputMark(const std::string& url, const std::string& input, InputMark& out);
// Every mark stored for a part of `input` (an input named "[" PART "]"
// before it), as ReadPgInputMark.
std::vector<InputMark> ReadPgInputPartMarks(const std::string& url, const std::string& input);

}  // namespace lp::store
