// What `explain` says about the fields extractors give a row and about a
// rule's threshold and suppression keys.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "logicprocessor/RulesSettings.h"
#include "logicprocessor/rowset/Rowset.h"

namespace lp::host {

// Runs the extractors of `computer` for `kind` on `row` (as the engine does
// before the rules) and prints what each gave.
void ExplainExtractors(IRulesSettings& settings, const std::u16string& computer, int32_t kind,
                       lp::rowset::Rowset& rowset, lp::rowset::Row& row, std::ostream& out);

// Why the filter of `definition` does not pass `row`: the test that failed
// and the text of its field.
void ExplainFilterFailure(IFilterDefinition& definition, lp::rowset::Row& row, std::ostream& out);

// The key `fields` (a contract field list, "SRC_IP,USER") of `row` as
// FIELD="text", joined by ", ".
std::string DescribeKey(const char16_t* fields, lp::rowset::Rowset& rowset, lp::rowset::Row& row);

// The threshold and suppression of a rule the row matched: the row's keys and
// how far this one row counts. Answers how many times the dry run feeds the
// line so that the rule fires.
int32_t ExplainThreshold(RuleDefinition& rule, lp::rowset::Rowset& rowset, lp::rowset::Row& row,
                         std::ostream& out);

}  // namespace lp::host
