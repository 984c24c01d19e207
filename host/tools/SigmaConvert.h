// Sigma detection rules (the public YAML rule format) turned into rules of
// this product: the log source picks the kind of rows (and a filter on
// them), the detection becomes one filter expression. What the filter
// language cannot say the same way is refused per rule with the reason,
// never converted approximately.
//
// Supported: selections as mappings (fields and-ed) or lists of mappings
// (or-ed), keyword lists (searched in MESSAGE), value lists (or-ed; all-ed
// with |all), null, numbers, the wildcards * and ? (and their escapes), the
// modifiers contains, startswith, endswith, re (with i, m, s), cidr, all,
// cased, exists, gt, gte, lt, lte; conditions with and, or, not,
// parentheses, "1 of" / "all of" a name pattern or "them". Sigma matches
// texts without regard to case: so do the converted filters (icontains,
// iequals, ...), except under |cased and |re.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "SigmaFieldMap.h"

namespace lp::tools {

struct SigmaConversion {
  std::string file;
  std::string title;
  std::string id;
  bool converted = false;
  std::string reason;  // why it was not converted

  std::string name;  // a rule name made from the title
  std::string description;
  bool w3c = false;
  int alertLevel = 3;
  std::string filter;
};

// Every rule of the Sigma file `text` (one YAML document per rule).
std::vector<SigmaConversion> ConvertSigma(std::string_view text, const std::string& file, const SigmaFieldMap& map);

// The converted rules of `conversions` as the `rules:` section of a
// configuration file, their names made unique.
std::string EmitRules(std::vector<SigmaConversion>& conversions);

// Internal steps, for tests.
// A Sigma condition over the filters of its selections; raises
// std::invalid_argument for what it cannot express.
std::string ConvertCondition(std::string_view condition,
                             const std::vector<std::pair<std::string, std::string>>& selections);
// A text as a literal of the filter language, in double quotes.
std::string FilterLiteral(std::string_view text);

}  // namespace lp::tools
