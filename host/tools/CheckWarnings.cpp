// `check`: the warnings of a configuration that has no mistake.
#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include "CommandPrograms.h"
#include "RuleWarnings.h"
#include "logicprocessor/common/Released.h"
#include "logicprocessor/settings/Configuration.h"

namespace lp::tools {

size_t ReportRuleWarnings(const std::string& path, std::ostream& out) {
  if (!lp::settings::LoadConfiguration(path).empty()) return 0;  // reported by the check itself
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  Released<IRulesSettings> settings(CreateRulesSettings());
  std::vector<Warning> warnings = FindRuleWarnings(path, text.str(), *settings);
  // A program missing here may exist where the configuration runs: a warning.
  for (Warning& w : FindCommandProgramProblems(path, text.str(), *settings)) warnings.push_back(std::move(w));
  std::stable_sort(warnings.begin(), warnings.end(), [](const Warning& a, const Warning& b) {
    return std::pair(a.line, a.column) < std::pair(b.line, b.column);
  });
  for (const Warning& w : warnings) out << FormatWarning(w) << "\n";
  if (!warnings.empty()) {
    out << path << ": " << warnings.size() << (warnings.size() == 1 ? " warning" : " warnings") << "\n";
  }
  return warnings.size();
}

}  // namespace lp::tools
