// `check`: the warnings of a configuration that has no mistake.
#include <fstream>
#include <memory>
#include <sstream>

#include "RuleWarnings.h"
#include "logicprocessor/settings/Configuration.h"

namespace lp::tools {

size_t ReportRuleWarnings(const std::string& path, std::ostream& out) {
  if (!lp::settings::LoadConfiguration(path).empty()) return 0;  // reported by the check itself
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  struct Release {
    void operator()(IRulesSettings* s) const { s->Release(); }
  };
  std::unique_ptr<IRulesSettings, Release> settings(CreateRulesSettings());
  const std::vector<Warning> warnings = FindRuleWarnings(path, text.str(), *settings);
  for (const Warning& w : warnings) out << FormatWarning(w) << "\n";
  if (!warnings.empty()) {
    out << path << ": " << warnings.size() << (warnings.size() == 1 ? " warning" : " warnings") << "\n";
  }
  return warnings.size();
}

}  // namespace lp::tools
