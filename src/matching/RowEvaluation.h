// What happens to one event row of a batch: the computer's rules are tried in
// order (weekly schedule, filter, threshold) and the first match marks the row.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "evaluators/ComputerEvaluator.h"
#include "evaluators/RuleEvaluator.h"
#include "logicprocessor/EventRowset.h"

namespace lp {

// What the engine writes into a matching row's FIRED field, when the row has
// one: held back by the rule's threshold, fired with its alerts and command
// queued, or fired inside the rule's suppression window (nothing sent).
// Rows no rule matched keep what the host gave (0).
inline constexpr int32_t kFiringHeld = 0;
inline constexpr int32_t kFiringAlerted = 1;
inline constexpr int32_t kFiringSuppressed = 2;

// Counts the row and tries the evaluator's rules on it. The first rule that
// matches writes RULE_NAME, PC_ALERT_LEVEL, VOQ_ID and FIRED into the row; when it
// fires, the row is kept for the archive (or discarded, as the rule's archive
// setting says), counted by alert level, and the rule's alerts and command are
// queued. A matching row held back by a threshold is kept (or discarded, as
// the rule says) without alerts. Rows that match nothing are discarded. Never raises: a failure is
// logged and leaves the row in the batch, counted only as received.
void EvaluateRow(ComputerEvaluator& evaluator, EventRowset& rowset, EventRow& row,
                 int32_t rowIndex) noexcept;

// The firing of `ruleEvaluator` for a row at `rowTime`: archive or discard,
// the level counters, and, unless the rule's suppression window for the row's
// key is open, the alerts and the command (its launch counted in
// `commandTally`).
void FireRule(RuleEvaluator& ruleEvaluator, EventRowset& rowset, EventRow& row, int32_t rowIndex,
              int64_t rowTime, BatchCounters& counters, AlertQueue& alerts,
              std::vector<PendingCommand>& commands, const std::shared_ptr<CommandTally>& commandTally);

}  // namespace lp
