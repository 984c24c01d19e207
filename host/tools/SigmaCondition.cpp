// Sigma conditions: `sel1 and not (sel2 or 1 of filter_*)`.
//
//   condition = disjunction ;
//   disjunction = conjunction { "or" conjunction } ;
//   conjunction = negation { "and" negation } ;
//   negation = "not" negation | primary ;
//   primary = "(" disjunction ")" | ( "1" | "all" ) "of" ( pattern | "them" ) | name ;
//
// Keywords are matched without regard to case; a pattern is a name with `*`
// wildcards. Aggregations (`| count() > 5`) are refused.
#include <cctype>
#include <stdexcept>

#include "SigmaConvert.h"
#include "logicprocessor/common/Ascii.h"

namespace lp::tools {
namespace {

// A `*` tries every rest of the name, the empty one included: for `a*c` and "abbc" it tries "bbc",
// "bc" and then "c", which passes. Case counts, so `filter_*` takes "filter_" but not "Filter_x".
bool Matches(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern[0] == '*') {
    for (size_t i = 0; i <= name.size(); ++i) {
      if (Matches(pattern.substr(1), name.substr(i))) return true;
    }
    return false;
  }
  return !name.empty() && pattern[0] == name[0] && Matches(pattern.substr(1), name.substr(1));
}

// The constructor cuts the text into tokens, then Parse walks them once, one method for each line
// of the grammar. No tree is built: each method returns the filter text of what it has read.
class ConditionParser {
 public:
  ConditionParser(std::string_view text, const std::vector<std::pair<std::string, std::string>>& selections)
      : selections(selections) {
    for (size_t i = 0; i < text.size();) {
      const char c = text[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i;
      } else if (c == '(' || c == ')') {
        tokens.emplace_back(1, c);
        ++i;
      } else if (c == '|') {
        throw std::invalid_argument("the condition has an aggregation ('|'), which is not converted; use a threshold");
      } else {
        // A word ends at a blank, a parenthesis or a bar, so `not(a or b)` gives the tokens not,
        // (, a, or, b and ) without needing blanks.
        size_t end = i;
        while (end < text.size() && std::string_view(" \t\r\n()|").find(text[end]) == std::string_view::npos) ++end;
        tokens.emplace_back(text.substr(i, end - i));
        i = end;
      }
    }
  }

  std::string Parse() {
    std::string result = Disjunction(0);
    // Without this, `a b` would convert as `a` and silently lose the rest.
    if (at < tokens.size()) throw std::invalid_argument("the condition has '" + tokens[at] + "' where it should end");
    return result;
  }

 private:
  // Moves on only when the token matches. `word` must be given in lower case, since only the token
  // is lowered.
  bool Next(std::string_view word) {
    if (at < tokens.size() && lp::text::AsciiLower(tokens[at]) == word) {
      ++at;
      return true;
    }
    return false;
  }

  // `depth` grows with each parenthesis and each `not`, which bounds the recursion whatever the
  // length of the condition.
  std::string Disjunction(int depth) {
    if (depth > 32) throw std::invalid_argument("the condition nests too deep");
    std::vector<std::string> parts{Conjunction(depth)};
    while (Next("or")) parts.push_back(Conjunction(depth));
    return Join(parts, " or ");
  }

  std::string Conjunction(int depth) {
    std::vector<std::string> parts{Negation(depth)};
    while (Next("and")) parts.push_back(Negation(depth));
    return Join(parts, " and ");
  }

  std::string Negation(int depth) {
    // Checked here as well because a chain of `not` calls only this method and never reaches
    // Disjunction.
    if (depth > 32) throw std::invalid_argument("the condition nests too deep");
    if (Next("not")) return "not " + Negation(depth + 1);
    return Primary(depth);
  }

  std::string Primary(int depth) {
    if (at >= tokens.size()) throw std::invalid_argument("the condition ends where a selection was expected");
    if (Next("(")) {
      std::string inner = Disjunction(depth + 1);
      if (!Next(")")) throw std::invalid_argument("the condition has a '(' that is not closed");
      return "(" + inner + ")";
    }
    const std::string word = lp::text::AsciiLower(tokens[at]);
    // The quantifier counts only with "of" after it, so a selection named "all" can still be used
    // by its name.
    if ((word == "1" || word == "all" || word == "any") && at + 1 < tokens.size() && lp::text::AsciiLower(tokens[at + 1]) == "of") {
      at += 2;
      if (at >= tokens.size()) throw std::invalid_argument("the condition ends after '" + word + " of'");
      const std::string pattern = tokens[at++];
      std::vector<std::string> parts;
      for (const auto& [name, filter] : selections) {
        // "them" leaves out selections whose name starts with an underscore; a pattern such as
        // `_x*` can still reach them.
        if (lp::text::AsciiLower(pattern) == "them" ? name.rfind('_', 0) != 0 : Matches(pattern, name)) parts.push_back(filter);
      }
      if (parts.empty()) throw std::invalid_argument("the condition's '" + pattern + "' names no selection");
      return Join(parts, word == "all" ? " and " : " or ");
    }
    if (std::isdigit(static_cast<unsigned char>(word[0])) != 0) {
      throw std::invalid_argument("the condition counts selections ('" + word + " of'): only 1 of and all of are converted");
    }
    for (const auto& [name, filter] : selections) {
      // Compared with the token as written, not with the lowered `word`: selection names keep
      // their case.
      if (name == tokens[at]) {
        ++at;
        return "(" + filter + ")";
      }
    }
    throw std::invalid_argument("the condition names '" + tokens[at] + "', which is no selection of the rule");
  }

  // One part is returned as it is. More get an outer pair of parentheses, so that a `not` before
  // them covers the whole: `a and not b` gives `((A) and not (B))`, where A and B are the filters
  // of a and b.
  static std::string Join(const std::vector<std::string>& parts, const char* op) {
    if (parts.size() == 1) return parts[0];
    std::string joined = "(";
    for (size_t i = 0; i < parts.size(); ++i) joined += (i ? op : "") + Wrap(parts[i]);
    return joined + ")";
  }

  static std::string Wrap(const std::string& part) {
    return part.front() == '(' || part.rfind("not ", 0) == 0 ? part : "(" + part + ")";
  }

  // Only a reference: the list must outlive the parser, which ConvertCondition makes and uses
  // within one call.
  const std::vector<std::pair<std::string, std::string>>& selections;
  std::vector<std::string> tokens;
  size_t at = 0;
};

}  // namespace

// `selections` pairs each name with its converted filter. An empty condition has no token and is
// refused in Primary; each refusal is a std::invalid_argument.
std::string ConvertCondition(std::string_view condition,
                             const std::vector<std::pair<std::string, std::string>>& selections) {
  return ConditionParser(condition, selections).Parse();
}

}  // namespace lp::tools
