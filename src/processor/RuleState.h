// The rule state of one computer as text (ILogicProcessor::ExportRuleState):
// what its thresholds counted and which suppression windows are open, so
// that a processor elsewhere goes on from there.
//
//   state     = *rule
//   rule      = "rule " text LF *line           ; the rule's name
//   line      = "u " start " " times LF         ; the threshold of a rule without key fields
//             / "k " seen " " start " " times " " key LF       ; one key of a keyed threshold
//             / "s " seen " " firedAt " " count " " open " " key LF    ; one key's suppression window
//   times     = count *( " " int )              ; row times, oldest first
//   text      = length ":" *char                ; length in UTF-16 code units, then the text as is
//   key       = "x" *( 4HEXDIG )                ; each UTF-16 unit (keys hold zeros), lower case
//
// Only rules with a threshold or a suppression window have a section. Times
// are row times in seconds; keys are listed the one seen least
// recently first. The text holds rule names and key values (the rows'
// own field values), never anything else of the rows.
#pragma once

#include <string>
#include <string_view>

namespace lp {

class ComputerEvaluator;

std::u16string WriteRuleState(const ComputerEvaluator& evaluator);
// Restores a state WriteRuleState made into `evaluator`, by rule name; false,
// changing nothing, for a text not of that form.
bool ReadRuleState(ComputerEvaluator& evaluator, std::u16string_view text);

}  // namespace lp
