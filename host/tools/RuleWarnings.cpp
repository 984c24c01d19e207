#include "RuleWarnings.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <variant>

#include "ConfigOutline.h"
#include "FilterLogic.h"
#include "logicprocessor/common/Released.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/filter/FilterShape.h"

namespace lp::tools {
namespace {

using lp::filter::FilterShape;

constexpr const char* kUnlisted = "the computers not listed";

// A rule as one computer has it for one kind of rows. Without a shape the filter could not be
// described, and the rule is left out of every comparison.
struct RuleView {
  std::string name;
  bool takesEveryMatch = false;  // always in schedule, no threshold
  std::optional<FilterShape> shape;
};

// `shapes` is both a cache, so that a rule shared by many computers is described once, and a
// result: UnsatisfiableWarnings later goes through it.
std::vector<RuleView> RulesOf(IRulesSettings& settings, const std::u16string& computer, int32_t kind,
                              std::map<std::string, std::optional<FilterShape>>& shapes) {
  std::vector<RuleView> rules;
  Released<RuleList> list(settings.GetRules(computer.c_str(), kind));
  if (!list) return rules;
  for (uint32_t i = 0; i < list->GetCount(); ++i) {
    RuleDefinition* rule = list->GetRule(i);
    RuleView view;
    view.name = lp::text::ToUtf8(rule->GetName());
    view.takesEveryMatch = rule->GetNotMode() == 0 && !rule->IsThresholdEnabled();
    auto known = shapes.find(view.name);
    if (known == shapes.end()) {
      IFilterDefinition* definition = rule->GetFilterDefinition();
      std::optional<FilterShape> shape;
      if (definition != nullptr && definition->GetExpression() != nullptr) {
        auto described = lp::filter::DescribeFilterExpression(definition->GetExpression());
        if (auto* s = std::get_if<FilterShape>(&described)) shape = std::move(*s);
      }
      // Stored even when empty, so that a filter that cannot be described is not tried again.
      known = shapes.emplace(view.name, std::move(shape)).first;
    }
    view.shape = known->second;
    rules.push_back(std::move(view));
  }
  return rules;
}

std::string Join(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
  return text;
}

class Finder {
 public:
  Finder(const std::string& file, std::string_view text, IRulesSettings& settings)
      : file(file), outline(ReadOutline(text)), settings(settings) {}

  std::vector<Warning> Find() {
    std::vector<std::pair<std::string, std::u16string>> computers;  // shown name, settings name
    for (const NamedPlace& c : outline.computers) computers.emplace_back(c.name, lp::text::ToUtf16(c.name));
    computers.emplace_back(kUnlisted, UnlistedName());
    for (const auto& [shown, name] : computers) ComputerWarnings(shown, name);
    ShadowWarnings();
    UnsatisfiableWarnings();
    UnusedRuleSetWarnings();
    std::stable_sort(warnings.begin(), warnings.end(), [](const Warning& a, const Warning& b) {
      return std::pair(a.line, a.column) < std::pair(b.line, b.column);
    });
    // Moves the member out, so Find can be called only once per Finder.
    return std::move(warnings);
  }

 private:
  // A name to ask the settings about computers the file does not list. If the file has a computer
  // called "(defaults)", the name becomes "(defaults)'".
  std::u16string UnlistedName() const {
    std::u16string name = u"(defaults)";
    for (const NamedPlace& c : outline.computers) {
      if (lp::text::ToUtf16(c.name) == name) name += u"'";
    }
    return name;
  }

  void Add(Place place, std::string message) {
    warnings.push_back({file, place.line, place.column, std::move(message)});
  }

  Place RulePlace(const std::string& rule) const {
    auto it = outline.rules.find(rule);
    return it == outline.rules.end() ? Place{} : it->second;
  }

  void ComputerWarnings(const std::string& shown, const std::u16string& name) {
    if (!settings.IsComputerEnabled(name.c_str())) return;
    bool takesRows = false, hasRules = false;
    for (int32_t kind : {kProcessorKindSyslog, kProcessorKindW3c}) {
      // A kind skipped here leaves takesRows as it is, so a computer that has only such kinds is
      // not told that it lacks rules. Its rules for that kind do not reach `shapes` either.
      if (!settings.IsAccepted(name.c_str(), kind) || settings.GetArchiveAll(name.c_str(), kind)) continue;
      takesRows = true;
      std::vector<RuleView> rules = RulesOf(settings, name, kind, shapes);
      hasRules = hasRules || !rules.empty();
      for (size_t j = 0; j < rules.size(); ++j) {
        // A rule no row can pass is warned about as such.
        if (!rules[j].shape || CanPass(*rules[j].shape) == Answer::kNo) continue;
        // Only rules before this one can take its rows. An earlier rule with a schedule or a
        // threshold may let a matching row go on to later rules, so it proves nothing.
        for (size_t i = 0; i < j; ++i) {
          if (!rules[i].takesEveryMatch || !rules[i].shape) continue;
          // "Cannot tell" counts as no: a warning is given only when the cover is proved.
          if (Covers(*rules[i].shape, *rules[j].shape) == Answer::kYes) {
            // Keyed by the pair of rules, so a pair found for both kinds or on several computers
            // gives one warning that names each computer once.
            shadows[{rules[j].name, rules[i].name}].insert(shown);
            break;  // the first rule that takes them is enough
          }
        }
      }
    }
    if (takesRows && !hasRules && shown != kUnlisted) {
      for (const NamedPlace& c : outline.computers) {
        if (c.name == shown) {
          Add(c.place, "computer " + shown + " takes rows but has no rule for them: every row it sends is discarded");
        }
      }
    }
  }

  void ShadowWarnings() {
    for (const auto& [pair, where] : shadows) {
      const auto& [later, earlier] = pair;
      const Place first = RulePlace(earlier);
      Add(RulePlace(later), "rule " + later + " can never fire on " + Join(where) + ": rule " + earlier +
                                " (line " + std::to_string(first.line) +
                                ") comes first, always in schedule and without a threshold, and takes every "
                                "row this rule accepts");
    }
  }

  // Judges the rules collected by ComputerWarnings, once each however many computers use them. A
  // rule that no computer examined there has is not judged.
  void UnsatisfiableWarnings() {
    for (const auto& [name, shape] : shapes) {
      if (!shape || CanPass(*shape) != Answer::kNo) continue;
      auto it = outline.ruleFilters.find(name);
      Add(it != outline.ruleFilters.end() ? it->second : RulePlace(name),
          "rule " + name + " can never fire: no row can pass its filter");
    }
  }

  // Follows names from the lists of the computers and the defaults down through nested sets. If a
  // computer lists `a` and `a` contains `b`, both are used. Plain rule names pass through as well
  // and end there, having no members.
  void UnusedRuleSetWarnings() {
    std::set<std::string> used;
    std::vector<std::string> work;
    for (const auto& [computer, names] : outline.listedRules) {
      work.insert(work.end(), names.begin(), names.end());
    }
    while (!work.empty()) {
      std::string name = std::move(work.back());
      work.pop_back();
      // Each name is expanded once; without this, sets that contain each other would keep the loop
      // running forever.
      if (!used.insert(name).second) continue;
      auto members = outline.ruleSetMembers.find(name);
      if (members != outline.ruleSetMembers.end()) work.insert(work.end(), members->second.begin(), members->second.end());
    }
    for (const NamedPlace& set : outline.ruleSets) {
      if (!used.contains(set.name)) Add(set.place, "rule set " + set.name + " is used by no computer");
    }
  }

  // `file` and `settings` are held by reference and must outlive the Finder; the configuration
  // text is needed only during construction.
  const std::string& file;
  ConfigOutline outline;
  IRulesSettings& settings;
  std::map<std::string, std::optional<FilterShape>> shapes;  // by rule name
  std::map<std::pair<std::string, std::string>, std::set<std::string>> shadows;  // (later, earlier) -> computers
  std::vector<Warning> warnings;
};

}  // namespace

std::string FormatWarning(const Warning& w) {
  if (w.line <= 0) return w.file + ": warning: " + w.message;
  return w.file + ":" + std::to_string(w.line) + ":" + std::to_string(w.column) + ": warning: " + w.message;
}

std::vector<Warning> FindRuleWarnings(const std::string& file, std::string_view text, IRulesSettings& settings) {
  return Finder(file, text, settings).Find();
}

}  // namespace lp::tools
