/*
 * Turns the YAML documents of Sigma rules into filters and writes the converted ones as a `rules:`
 * section. ConvertSigma splits a text into documents and takes each through ConvertOne, which
 * finds the log source, has RuleConverter build a filter for each selection and ConvertCondition
 * combine them, and then compiles the result as a check. What cannot be carried over throws, and
 * ConvertSigma keeps the message as the reason of that one document. EmitRules runs afterwards
 * over a whole list of conversions and only there gives the rules their names.
 */
#include "SigmaConvert.h"

#include <yaml-cpp/yaml.h>

#include <set>
#include <stdexcept>

#include "QuotedText.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/filter/FilterCheck.h"

namespace lp::tools {
namespace {

// What the rule says that cannot be converted the same way.
struct Refusal : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// A Sigma text as literal characters and the wildcards * and ?. A backslash
// escapes *, ? and itself; before any other character it is a backslash.
struct Piece {
  char wildcard = 0;  // '*' or '?', else a literal
  std::string literal;
};

// `a\*b*` gives the literal "a*b" and then a wildcard, while `C:\dir` stays one literal with its
// backslash.
std::vector<Piece> Pieces(std::string_view value) {
  std::vector<Piece> pieces;
  // Appends to the literal at the end or starts one after a wildcard, so neighbouring characters
  // share a piece. TextTest relies on this: a single literal piece means a text without wildcards.
  auto literal = [&]() -> std::string& {
    if (pieces.empty() || pieces.back().wildcard != 0) pieces.push_back({});
    return pieces.back().literal;
  };
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // A backslash at the very end has nothing to escape and is kept as a character.
    if (c == '\\' && i + 1 < value.size() && std::string_view("*?\\").find(value[i + 1]) != std::string_view::npos) {
      literal() += value[++i];
    } else if (c == '*' || c == '?') {
      pieces.push_back({c, {}});
    } else {
      literal() += c;
    }
  }
  return pieces;
}

std::string RegexQuote(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

enum class Match { kEquals, kContains, kStartsWith, kEndsWith };

// One text test of `column`, exactly as Sigma means `value` under `match`.
std::string TextTest(const std::string& column, std::string_view value, Match match, bool cased) {
  std::vector<Piece> pieces = Pieces(value);
  // The implied wildcards of contains, startswith and endswith.
  const bool openStart = match == Match::kContains || match == Match::kEndsWith;
  const bool openEnd = match == Match::kContains || match == Match::kStartsWith;
  // The pieces from `first` up to `last` are what is left once outer stars are dropped; the two
  // flags remember that the side is open. So `*abc*` without a modifier ends up the same as `abc`
  // under contains.
  size_t first = 0, last = pieces.size();
  bool starAtStart = openStart, starAtEnd = openEnd;
  while (first < last && pieces[first].wildcard == '*') starAtStart = true, ++first;
  while (last > first && pieces[last - 1].wildcard == '*') starAtEnd = true, --last;
  // Nothing but stars, or an empty value. `*` accepts any value, so it asks only whether the
  // column exists; an empty value with both sides closed must equal the empty text.
  if (first == last) return starAtStart || starAtEnd ? "exists(" + column + ")" : column + (cased ? " == \"\"" : " iequals \"\"");
  if (last - first == 1 && pieces[first].wildcard == 0) {
    const std::string& lit = pieces[first].literal;
    // One literal needs no regex: `abc*` gives startswith, `*abc` endswith, and `abc` with both
    // sides closed falls to the equality below.
    const char* op = starAtStart && starAtEnd ? "contains" : starAtEnd ? "startswith" : starAtStart ? "endswith" : nullptr;
    if (op == nullptr) return column + (cased ? " == " : " iequals ") + FilterLiteral(lit);
    return column + (cased ? " " : " i") + op + " " + FilterLiteral(lit);
  }
  // A side that is open gets no anchor. `a*b?` without a modifier gives `^a.*b.$`; under contains
  // it gives `a.*b.`.
  std::string regex = starAtStart ? "" : "^";
  for (size_t i = first; i < last; ++i) {
    regex += pieces[i].wildcard == '*' ? ".*" : pieces[i].wildcard == '?' ? "." : RegexQuote(pieces[i].literal);
  }
  if (!starAtEnd) regex += "$";
  return column + (cased ? " matches " : " imatches ") + FilterLiteral(regex);
}

struct Modifiers {
  Match match = Match::kEquals;
  bool all = false, cased = false, re = false, cidr = false, exists = false;
  std::string reFlags;
  const char* compare = nullptr;  // gt, gte, lt, lte
};

// An unknown modifier is refused rather than skipped, since without it the rule would match other
// rows. The flags i, m and s count only after `re`, so the names must come in the order of the
// key.
Modifiers ReadModifiers(const std::vector<std::string>& names) {
  Modifiers m;
  for (const std::string& n : names) {
    if (n == "contains") m.match = Match::kContains;
    else if (n == "startswith") m.match = Match::kStartsWith;
    else if (n == "endswith") m.match = Match::kEndsWith;
    else if (n == "all") m.all = true;
    else if (n == "cased") m.cased = true;
    else if (n == "re") m.re = true;
    else if (m.re && (n == "i" || n == "m" || n == "s")) m.reFlags += n;
    else if (n == "cidr") m.cidr = true;
    else if (n == "exists") m.exists = true;
    else if (n == "gt") m.compare = ">";
    else if (n == "gte") m.compare = ">=";
    else if (n == "lt") m.compare = "<";
    else if (n == "lte") m.compare = "<=";
    else throw Refusal("the modifier '" + n + "' has no counterpart in the filter language");
  }
  return m;
}

bool IsInteger(const YAML::Node& v) {
  // yaml-cpp gives a quoted scalar the tag "!", which tells "404" in quotes from a plain 404.
  if (!v.IsScalar() || v.Tag() == "!") return false;  // quoted: a text
  const std::string& s = v.Scalar();
  // At most 18 characters, sign included, so that the number fits in 64 bits.
  if (s.empty() || s.size() > 18) return false;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// The order of the tests matters: exists reads its value as a yes or no, and null is no scalar, so
// both must come before the scalar check. Comparison, cidr and re then take the value in their own
// way before the plain number and text tests.
std::string ValueTest(const std::string& column, const YAML::Node& v, const Modifiers& m) {
  if (m.exists) {
    bool wanted = true;
    if (!v.IsScalar() || !YAML::convert<bool>::decode(v, wanted)) throw Refusal("|exists takes true or false");
    return wanted ? "exists(" + column + ")" : "not exists(" + column + ")";
  }
  if (v.IsNull()) return "empty(" + column + ")";
  if (!v.IsScalar()) throw Refusal("a value of " + column + " is a list or mapping inside a list");
  if (m.compare != nullptr) {
    if (!IsInteger(v)) throw Refusal("|gt, |gte, |lt and |lte are converted for whole numbers only");
    return column + " " + m.compare + " " + v.Scalar();
  }
  if (m.cidr) return column + " in_cidr " + FilterLiteral(v.Scalar());
  if (m.re) {
    std::string flags = m.reFlags;
    const bool ignoreCase = flags.find('i') != std::string::npos;
    // The flag i becomes the imatches operator and the others go in front of the pattern: `re|i|m`
    // with `a.b` gives imatches with `(?m)a.b`.
    std::erase(flags, 'i');
    const std::string pattern = (flags.empty() ? "" : "(?" + flags + ")") + v.Scalar();
    return column + (ignoreCase ? " imatches " : " matches ") + FilterLiteral(pattern);
  }
  // A plain 404 is compared as a number. In quotes, or under contains, it goes on to TextTest as a
  // text.
  if (m.match == Match::kEquals && IsInteger(v)) return column + " == " + v.Scalar();
  return TextTest(column, v.Scalar(), m.match, m.cased);
}

// More than one part are each put in parentheses, without an outer pair: a and b with " or " give
// `(a) or (b)`. No parts would give an empty text, so the callers refuse empty lists first.
std::string Join(const std::vector<std::string>& parts, const char* op) {
  if (parts.size() == 1) return parts[0];
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) joined += (i ? op : "") + ("(" + parts[i] + ")");
  return joined;
}

class RuleConverter {
 public:
  RuleConverter(const SigmaFieldMap& map, bool w3c) : map(map), w3c(w3c) {}

  // A mapping needs all its fields to match, a list any one of its items, and a bare text is a
  // keyword looked for anywhere in MESSAGE, without regard to case.
  std::string Selection(const YAML::Node& node) {
    if (node.IsMap()) return Fields(node);
    if (node.IsSequence()) {
      std::vector<std::string> parts;
      for (const YAML::Node& item : node) {
        if (item.IsMap()) parts.push_back(Fields(item));
        else if (item.IsScalar()) parts.push_back(TextTest("MESSAGE", item.Scalar(), Match::kContains, false));
        else throw Refusal("a selection holds a nested list");
      }
      if (parts.empty()) throw Refusal("a selection is an empty list");
      return Join(parts, " or ");
    }
    if (node.IsScalar()) return TextTest("MESSAGE", node.Scalar(), Match::kContains, false);
    throw Refusal("a selection is empty");
  }

 private:
  std::string Fields(const YAML::Node& node) {
    std::vector<std::string> parts;
    for (const auto& entry : node) {
      std::string key = entry.first.Scalar();
      std::vector<std::string> modifiers;
      // Cuts one modifier from the key each time, leaving the bare field name at the end.
      // `Field|contains|all` first yields "contains" and becomes `Field|all`, then yields "all"
      // and becomes `Field`.
      for (size_t bar = key.find('|'); bar != std::string::npos; bar = key.find('|')) {
        size_t next = key.find('|', bar + 1);
        modifiers.push_back(key.substr(bar + 1, next == std::string::npos ? std::string::npos : next - bar - 1));
        key.erase(bar, next == std::string::npos ? std::string::npos : next - bar);
      }
      const Modifiers m = ReadModifiers(modifiers);
      const std::string column = map.Column(w3c, key);
      if (column.empty()) {
        throw Refusal("the field '" + key + "' has no column for " + (w3c ? "W3C" : "syslog") +
                      " rows in the field map (add it with --map)");
      }
      std::vector<std::string> values;
      if (entry.second.IsSequence()) {
        for (const YAML::Node& v : entry.second) values.push_back(ValueTest(column, v, m));
        if (values.empty()) throw Refusal("the field '" + key + "' has an empty list of values");
      } else {
        values.push_back(ValueTest(column, entry.second, m));
      }
      // A list of values means any of them, unless the `all` modifier asks for every one.
      parts.push_back(Join(values, m.all ? " and " : " or "));
    }
    if (parts.empty()) throw Refusal("a selection is an empty mapping");
    return Join(parts, " and ");
  }

  // Held by reference: the map must outlive the converter.
  const SigmaFieldMap& map;
  bool w3c;
};

// A node that is missing, null, a list or a mapping gives the empty text, so optional keys need no
// check of their own.
std::string Text(const YAML::Node& node) { return node && node.IsScalar() ? node.Scalar() : std::string(); }

int LevelOf(const std::string& level) {
  if (level == "informational") return 1;
  if (level == "low") return 2;
  if (level == "high") return 4;
  if (level == "critical") return 5;
  // A level with any other text, or in capitals, also ends here.
  return 3;  // medium, or none given
}

std::string Describe(const YAML::Node& rule, const std::string& title, const std::string& id) {
  std::string text = title + " (Sigma rule " + (id.empty() ? "without id" : id);
  if (const std::string author = Text(rule["author"]); !author.empty()) text += ", by " + author;
  text += "; Detection Rule License 1.1)";
  if (const YAML::Node refs = rule["references"]; refs && refs.IsSequence() && refs.size() > 0) {
    text += ". References:";
    for (const YAML::Node& r : refs) text += " " + Text(r);
  }
  return text;
}

// Throws at the first thing it cannot carry over. `converted` is set last, so a throw at any point
// leaves the conversion unconverted.
void ConvertOne(const YAML::Node& rule, const SigmaFieldMap& map, SigmaConversion& c) {
  if (!rule.IsMap()) throw Refusal("the document is not a mapping");
  if (rule["correlation"]) throw Refusal("correlation rules are not converted; use a rule with a threshold");
  if (rule["action"]) throw Refusal("rule collections (action: " + Text(rule["action"]) + ") are not converted");
  const YAML::Node source = rule["logsource"];
  const YAML::Node detection = rule["detection"];
  if (!source || !source.IsMap()) throw Refusal("the rule has no logsource");
  if (!detection || !detection.IsMap()) throw Refusal("the rule has no detection");
  const std::string product = Text(source["product"]), service = Text(source["service"]),
                    category = Text(source["category"]);
  const SigmaLogSource* found = map.Source(product, service, category);
  if (found == nullptr) {
    throw Refusal("the log source (product " + (product.empty() ? "-" : product) + ", service " +
                  (service.empty() ? "-" : service) + ", category " + (category.empty() ? "-" : category) +
                  ") is neither syslog nor a web server in the field map");
  }
  // Must come before the loop below, which would take a timeframe such as `5m` for a selection and
  // turn it into a keyword test on MESSAGE.
  if (detection["timeframe"]) throw Refusal("the detection has a timeframe, which is not converted; use a threshold");
  c.w3c = found->w3c;
  RuleConverter converter(map, c.w3c);
  std::vector<std::pair<std::string, std::string>> selections;
  for (const auto& entry : detection) {
    const std::string name = entry.first.Scalar();
    // The condition may stand before the selections it names, so it is left out here and converted
    // once all of them are collected.
    if (name == "condition") continue;
    selections.emplace_back(name, converter.Selection(entry.second));
  }
  const YAML::Node condition = detection["condition"];
  if (!condition) throw Refusal("the detection has no condition");
  std::vector<std::string> conditions;
  // Several conditions are alternatives: the rule fires when any one of them holds.
  if (condition.IsSequence()) {
    for (const YAML::Node& one : condition) conditions.push_back(ConvertCondition(Text(one), selections));
  } else {
    conditions.push_back(ConvertCondition(Text(condition), selections));
  }
  std::string filter = Join(conditions, " or ");
  // The parentheses around the converted part keep an `or` in it from escaping the restriction to
  // the log source.
  if (!found->filter.empty()) filter = "(" + found->filter + ") and (" + filter + ")";
  // The filter is stored only after it compiles, so EmitRules never writes one that failed this
  // check.
  if (auto error = lp::filter::CheckFilterExpression(lp::text::ToUtf16(filter))) {
    throw Refusal("the converted filter does not compile at offset " + std::to_string(error->offset) + ": " +
                  error->message);
  }
  c.filter = filter;
  c.alertLevel = LevelOf(Text(rule["level"]));
  c.description = Describe(rule, c.title, c.id);
  c.converted = true;
}

// Letters are lowered and each run of other characters becomes one hyphen, with none at either
// end: "SSH: Brute-Force!" gives "ssh-brute-force". A title without ASCII letters or digits gives
// an empty slug.
std::string Slug(const std::string& title) {
  std::string slug;
  for (char ch : title) {
    const char c = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
    const bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (word) slug += c;
    else if (!slug.empty() && slug.back() != '-') slug += '-';
    // The cut comes before the hyphens at the end are removed, so a slug cut right after a hyphen
    // is shorter than 60.
    if (slug.size() >= 60) break;
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug;
}

// The documents of a file, split at the lines that start with "---" and
// read one by one: YAML::LoadAll of yaml-cpp 0.7 does not end on some broken
// texts. Line numbers of errors count from the file's start.
std::vector<YAML::Node> LoadDocuments(std::string_view text) {
  constexpr size_t kMaxDocuments = 1000;
  std::vector<YAML::Node> documents;
  size_t start = 0;
  size_t linesBefore = 0;
  for (;;) {
    size_t end = start;
    size_t lines = 0;
    // `end` moves a whole line at a time, so "---" is seen only where a line starts. The test end
    // > start steps over the marker that opens this document, without which the loop would never
    // get past it.
    while (end < text.size() && !(end > start && text.substr(end, 3) == "---")) {
      const size_t eol = text.find('\n', end);
      end = eol == std::string_view::npos ? text.size() : eol + 1;
      ++lines;
    }
    std::string part(linesBefore, '\n');  // keeps the lines of errors right
    part.append(text.substr(start, end - start));
    // Three spaces take the place of the marker, so the columns of errors on that line stay right
    // as well.
    if (text.substr(start, 3) == "---") part.replace(linesBefore, 3, "   ");
    YAML::Node document = YAML::Load(part);
    // Empty parts are dropped, such as comments ahead of the first marker.
    if (document && !document.IsNull()) documents.push_back(document);
    if (documents.size() > kMaxDocuments) throw Refusal("the file holds more than 1000 documents");
    linesBefore += lines;
    if (end >= text.size()) break;
    start = end;
  }
  return documents;
}

}  // namespace

// Value texts enter a filter through here, quoted; only whole numbers that passed IsInteger are
// written bare.
std::string FilterLiteral(std::string_view text) { return QuotedText(text); }

std::vector<SigmaConversion> ConvertSigma(std::string_view text, const std::string& file, const SigmaFieldMap& map) {
  std::vector<SigmaConversion> conversions;
  std::vector<YAML::Node> documents;
  try {
    // Documents are all loaded before any is converted, so one that is not YAML costs the whole
    // file: the answer is then a single conversion with the reason and no title.
    documents = LoadDocuments(text);
  } catch (const YAML::ParserException& e) {
    SigmaConversion c;
    c.file = file;
    // yaml-cpp counts lines and columns from 0, people from 1.
    c.reason = "line " + std::to_string(e.mark.line + 1) + ", column " + std::to_string(e.mark.column + 1) +
               ": not YAML: " + e.msg;
    return {c};
  } catch (const Refusal& refusal) {
    SigmaConversion c;
    c.file = file;
    c.reason = refusal.what();
    return {c};
  }
  for (const YAML::Node& rule : documents) {
    SigmaConversion c;
    c.file = file;
    // Read ahead of ConvertOne, so that a refused rule can still be reported by its title.
    if (rule.IsMap()) {
      c.title = Text(rule["title"]);
      c.id = Text(rule["id"]);
    }
    try {
      // ConvertCondition throws plain std::invalid_argument, not Refusal, which is why the base
      // type is caught here.
      ConvertOne(rule, map, c);
    } catch (const std::invalid_argument& refusal) {
      c.converted = false;
      c.reason = refusal.what();
    } catch (const YAML::Exception& e) {
      c.converted = false;
      c.reason = std::string("the rule's YAML is not in the Sigma shape: ") + e.what();
    }
    conversions.push_back(std::move(c));
  }
  return conversions;
}

// Writes c.name back into the caller's list; conversions that failed are skipped and keep no name.
std::string EmitRules(std::vector<SigmaConversion>& conversions) {
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "rules" << YAML::Value << YAML::BeginSeq;
  std::set<std::string> names;
  for (SigmaConversion& c : conversions) {
    if (!c.converted) continue;
    std::string base = Slug(c.title);
    // Without a usable title the id names the rule, and without either it is "sigma-rule".
    if (base.empty()) base = "sigma-" + Slug(c.id);
    if (base == "sigma-") base = "sigma-rule";
    c.name = base;
    // Counts up until the name is new: three rules titled "X" become x, x-2 and x-3. Should a rule
    // titled "X 2" have taken x-2 already, the second X gets x-3.
    for (int n = 2; !names.insert(c.name).second; ++n) c.name = base + "-" + std::to_string(n);
    out << YAML::BeginMap;
    out << YAML::Key << "name" << YAML::Value << c.name;
    // Quoted by force, as titles and references may hold colons, hashes or line breaks that would
    // change the YAML if written plain.
    out << YAML::Key << "description" << YAML::Value << YAML::DoubleQuoted << c.description;
    out << YAML::Key << "kind" << YAML::Value << (c.w3c ? "w3c" : "syslog");
    out << YAML::Key << "alert_level" << YAML::Value << c.alertLevel;
    out << YAML::Key << "filter" << YAML::Value << YAML::DoubleQuoted << c.filter;
    out << YAML::EndMap;
  }
  out << YAML::EndSeq << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

}  // namespace lp::tools
