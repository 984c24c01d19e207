/*
 * Turns the YAML text of a cases file into TestCase values and gathers the mistakes in it with
 * their places. Reading goes on after a mistake inside a case, so one run can report many; only a
 * text that does not parse or has no list of cases ends it early. ReadCase fills a case and hands
 * its expectations to ReadExpect, which leaves to ReadAlerts the part on alerts. They share the
 * file member, where cases and errors collect. A flawed case is stored as well, so the caller must
 * look at the errors before using the cases.
 */
#include "CasesFile.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <initializer_list>

#include "YamlPlace.h"

namespace lp::tools {
namespace {

class Reader {
 public:
  CasesFile Read(std::string_view text) {
    YAML::Node root;
    try {
      root = YAML::Load(std::string(text));
    } catch (const YAML::ParserException& e) {
      file.errors.push_back({{e.mark.line + 1, e.mark.column + 1}, e.msg});
      // A member is not moved by a plain return, which would copy it. The move empties the reader,
      // so it serves for one read.
      return std::move(file);
    }
    if (!root.IsMap() || !root["cases"]) {
      Error(root, "expected a mapping with a 'cases' list");
      return std::move(file);
    }
    Keys(root, {"cases"});
    const YAML::Node cases = root["cases"];
    // An empty list is refused, so a file that tests nothing cannot pass as a success.
    if (!cases.IsSequence() || cases.size() == 0) {
      Error(cases, "expected a list of cases");
      return std::move(file);
    }
    for (const YAML::Node& c : cases) ReadCase(c);
    // Mistakes are found in the order of the checks, not of the file: a missing 'expect' is placed
    // at the start of its case but found after those inside it. The stable sort keeps the order
    // found for mistakes at the same place.
    std::stable_sort(file.errors.begin(), file.errors.end(), [](const CaseError& a, const CaseError& b) {
      return std::pair(a.place.line, a.place.column) < std::pair(b.place.line, b.place.column);
    });
    return std::move(file);
  }

 private:
  void Error(const YAML::Node& node, std::string message) { file.errors.push_back({PlaceOf(node), std::move(message)}); }

  // A misspelt key would otherwise be passed over in silence, and an expectation under it would
  // never be checked.
  void Keys(const YAML::Node& map, std::initializer_list<const char*> allowed) {
    for (const auto& entry : map) {
      const std::string key = entry.first.Scalar();
      if (std::none_of(allowed.begin(), allowed.end(), [&](const char* a) { return key == a; })) {
        std::string list;
        for (const char* a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
        Error(entry.first, "unknown key '" + key + "'; expected one of: " + list);
      }
    }
  }

  // Numbers and booleans are scalars too and come back as written. A key with nothing after it is
  // a YAML null, not a scalar, and is reported.
  std::optional<std::string> Text(const YAML::Node& node, const std::string& what) {
    if (!node.IsScalar()) {
      Error(node, what + ": expected a text");
      return std::nullopt;
    }
    return node.Scalar();
  }

  std::optional<bool> Bool(const YAML::Node& node, const std::string& what) {
    bool value = false;
    if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) {
      Error(node, what + ": expected true or false");
      return std::nullopt;
    }
    return value;
  }

  // A single text counts as a list of one. An item that is no text is reported and left out, so
  // the result can be shorter than the list.
  std::vector<std::string> Texts(const YAML::Node& node, const std::string& what) {
    std::vector<std::string> texts;
    if (node.IsScalar()) {
      texts.push_back(node.Scalar());
    } else if (node.IsSequence()) {
      for (const YAML::Node& item : node) {
        if (auto t = Text(item, what)) texts.push_back(*t);
      }
    } else {
      Error(node, what + ": expected a text or a list of texts");
    }
    return texts;
  }

  // `none` (or an empty text) stands for no rule, no command.
  static std::string NoneAsEmpty(std::string text) { return text == "none" ? std::string() : text; }

  void ReadCase(const YAML::Node& node) {
    if (!node.IsMap()) {
      Error(node, "a case: expected a mapping with name, line or lines, and expect");
      return;
    }
    Keys(node, {"name", "kind", "computer", "fields", "line", "lines", "expect"});
    TestCase c;
    c.place = PlaceOf(node);
    if (!node["name"]) Error(node, "a case needs a 'name'");
    else if (auto name = Text(node["name"], "name")) c.name = *name;
    if (const YAML::Node kind = node["kind"]) {
      auto k = Text(kind, "kind");
      if (k && *k != "syslog" && *k != "w3c") Error(kind, "kind: expected syslog or w3c, not '" + *k + "'");
      // Only the exact text w3c selects W3C; without a kind the case is syslog.
      c.w3c = k && *k == "w3c";
    }
    if (const YAML::Node computer = node["computer"]) c.computer = Text(computer, "computer").value_or("");
    if (const YAML::Node fields = node["fields"]) {
      // A list is joined with blanks, the form the #Fields directive needs: [date, time] gives
      // "date time", the same as the one text "date time".
      for (const std::string& f : Texts(fields, "fields")) c.fields += (c.fields.empty() ? "" : " ") + f;
    }
    if (c.w3c && c.fields.empty()) Error(node, "a w3c case needs 'fields': the names of the #Fields directive");
    if (node["line"] && node["lines"]) Error(node["lines"], "give 'line' or 'lines', not both");
    if (const YAML::Node line = node["line"]) c.lines = Texts(line, "line");
    if (const YAML::Node lines = node["lines"]) c.lines = Texts(lines, "lines");
    if (c.lines.empty()) Error(node, "a case needs a 'line' or 'lines'");
    // The expectations come last, because ReadExpect compares the number of rules with the lines
    // already read.
    if (!node["expect"]) Error(node, "a case needs 'expect': what must happen");
    else ReadExpect(node["expect"], c);
    file.cases.push_back(std::move(c));
  }

  // What the case does not name stays an empty optional, which CompareCase takes as not to be
  // checked.
  void ReadExpect(const YAML::Node& node, TestCase& c) {
    if (!node.IsMap()) {
      Error(node, "expect: expected a mapping");
      return;
    }
    Keys(node, {"rule", "rules", "fired", "level", "archived", "fields", "alerts", "command"});
    // A value that is no text has been reported by then; the "" that replaces it is never run,
    // since any error refuses the file.
    if (const YAML::Node rule = node["rule"]) c.rule = NoneAsEmpty(Text(rule, "rule").value_or(""));
    if (const YAML::Node rules = node["rules"]) {
      std::vector<std::string> names = Texts(rules, "rules");
      for (std::string& n : names) n = NoneAsEmpty(n);
      if (names.size() != c.lines.size()) {
        Error(rules, "rules: expected one rule (or none) per line, " + std::to_string(c.lines.size()) + " in all");
      }
      c.rules = std::move(names);
    }
    if (const YAML::Node fired = node["fired"]) c.fired = Bool(fired, "fired");
    if (const YAML::Node archived = node["archived"]) c.archived = Bool(archived, "archived");
    if (const YAML::Node level = node["level"]) {
      int value = 0;
      if (!level.IsScalar() || !YAML::convert<int>::decode(level, value)) Error(level, "level: expected a number");
      c.level = value;
    }
    if (const YAML::Node fields = node["fields"]) {
      if (!fields.IsMap()) Error(fields, "fields: expected a mapping of field names to texts");
      else {
        for (const auto& entry : fields) {
          // Values stay text, as they are compared with the row's fields as text: 4 is kept as
          // "4".
          if (auto v = Text(entry.second, "fields: " + entry.first.Scalar())) c.fieldValues[entry.first.Scalar()] = *v;
        }
      }
    }
    if (const YAML::Node alerts = node["alerts"]) ReadAlerts(alerts, c);
    if (const YAML::Node command = node["command"]) c.command = NoneAsEmpty(Text(command, "command").value_or(""));
  }

  void ReadAlerts(const YAML::Node& node, TestCase& c) {
    if (!node.IsMap()) {
      Error(node, "alerts: expected a mapping such as {email: true, sms: false}");
      return;
    }
    Keys(node, {"email", "sms", "network"});
    for (const auto& entry : node) {
      AlertExpectation a;
      a.type = entry.first.Scalar();
      bool flag = false;
      // The flag is tried first, so a lone text that YAML reads as a boolean, such as yes or off,
      // says whether an alert is queued. To look for such a word in the alert, give it in a list:
      // [yes].
      if (entry.second.IsScalar() && YAML::convert<bool>::decode(entry.second, flag)) {
        a.queued = flag;
      } else {
        // Here queued keeps its default of true: asking for texts also asks for an alert to hold
        // them.
        a.contains = Texts(entry.second, "alerts: " + a.type);
      }
      c.alerts.push_back(std::move(a));
    }
  }

  CasesFile file;
};

}  // namespace

CasesFile ReadCases(std::string_view text) { return Reader().Read(text); }

}  // namespace lp::tools
