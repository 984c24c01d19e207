// Warnings about a configuration that loads but does not do what it seems to:
// a rule that can never fire because an earlier rule of the same computer
// (always in schedule, without a threshold) takes every row it accepts; a
// rule whose filter no row can pass; a rule set no computer uses; a computer
// that takes rows but has no rule for them. Each warning has the place in
// the file it is about. Nothing is warned about that is not proven: a filter
// whose shape cannot be judged gives no warning.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "logicprocessor/RulesSettings.h"

namespace lp::tools {

struct Warning {
  std::string file;
  int line = 0;
  int column = 0;
  std::string message;
};

// "file:line:column: warning: message".
std::string FormatWarning(const Warning& warning);

// The warnings about the configuration `text` of `file`, whose settings are
// `settings` (made from that same text).
std::vector<Warning> FindRuleWarnings(const std::string& file, std::string_view text, IRulesSettings& settings);

// Loads the configuration at `path` (already checked: it has no mistake),
// writes its warnings to `out` one per line and a count after them, and
// answers the number of warnings.
size_t ReportRuleWarnings(const std::string& path, std::ostream& out);

}  // namespace lp::tools
