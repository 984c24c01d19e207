// What one syslog processor keeps: at most so many computers (the rows of any
// further computer are evaluated as the overflow computer's), and evaluators
// idle for a while are released, to be made again from the settings when the
// next row of their computer comes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "logicprocessor/RulesSettings.h"

namespace lp {

class ComputerEvaluator;
class LogicProcessorInst;

struct ComputerLimits {
  size_t maxComputers = IRulesSettings::kDefaultMaxComputers;
  std::u16string overflowComputer = IRulesSettings::kDefaultOverflowComputer;
  int32_t idleSeconds = IRulesSettings::kDefaultComputerIdleSeconds;
};

// The limits the batch's settings give; a value out of range (below 1
// computer, below 0 seconds, an empty name) keeps its default.
ComputerLimits ReadComputerLimits(IRulesSettings& settings);

// The evaluator for a row of `computerName`, marked as used at `now` in the
// processor's current batch. A computer the processor does not keep, while it
// keeps as many as its limits allow, is replaced in `computerName` by the
// overflow computer, and the row counted in overflowRows. Null when the
// evaluator cannot be had (the failure is logged).
ComputerEvaluator* EvaluatorFor(LogicProcessorInst& processor, std::u16string& computerName, int64_t now);
// Marks `evaluator` as used at `now` in the processor's current batch.
void MarkUsed(LogicProcessorInst& processor, ComputerEvaluator& evaluator, int64_t now);

// Releases the evaluators that had no row in the current batch and none for
// the idle time (nor for the longest interval of a threshold that holds
// rows), that have no alert waiting to be collected and whose counters were
// reported. Never raises.
void ReleaseIdleEvaluators(LogicProcessorInst& processor, int64_t now) noexcept;

}  // namespace lp
