/*
 * Parses the whole text once and copies names and positions into the outline, section by section.
 * A section that is absent or has another shape than expected is skipped and leaves its part of
 * the outline empty.
 */
#include "ConfigOutline.h"

#include <yaml-cpp/yaml.h>

#include "YamlPlace.h"

namespace lp::tools {
namespace {

// A missing or non-scalar node reads as "", so callers can pass the result of a key lookup
// unchecked.
std::string Text(const YAML::Node& node) { return node && node.IsScalar() ? node.Scalar() : std::string(); }

// A lone scalar counts as a list of one: `rules: web` gives {"web"}.
std::vector<std::string> Names(const YAML::Node& node) {
  std::vector<std::string> names;
  if (node && node.IsSequence()) {
    for (const YAML::Node& item : node) names.push_back(Text(item));
  } else if (node && node.IsScalar()) {
    names.push_back(node.Scalar());
  }
  return names;
}

}  // namespace

ConfigOutline ReadOutline(std::string_view text) {
  ConfigOutline outline;
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception&) {
    return outline;
  }
  if (!root.IsMap()) return outline;
  if (const YAML::Node rules = root["rules"]; rules && rules.IsSequence()) {
    for (const YAML::Node& rule : rules) {
      if (!rule.IsMap()) continue;
      const std::string name = Text(rule["name"]);
      // emplace keeps the first place when a name repeats.
      outline.rules.emplace(name, PlaceOf(rule));
      if (const YAML::Node filter = rule["filter"]) outline.ruleFilters.emplace(name, PlaceOf(filter));
    }
  }
  if (const YAML::Node sets = root["rule_sets"]; sets && sets.IsMap()) {
    for (const auto& entry : sets) {
      const std::string name = Text(entry.first);
      outline.ruleSets.push_back({name, PlaceOf(entry.first)});
      outline.ruleSetMembers[name] = Names(entry.second);
    }
  }
  if (const YAML::Node computers = root["computers"]; computers && computers.IsSequence()) {
    for (const YAML::Node& computer : computers) {
      if (!computer.IsMap()) continue;
      const std::string name = Text(computer["name"]);
      outline.computers.push_back({name, PlaceOf(computer)});
      // A key written with no value is still present: it lists no names, and the computer does not
      // count as lacking the key.
      if (computer["rules"]) {
        outline.listedRules[name] = Names(computer["rules"]);
      } else {
        outline.computersWithoutRulesKey.push_back(name);
      }
    }
  }
  if (const YAML::Node defaults = root["defaults"]; defaults && defaults.IsMap()) {
    outline.listedRules[""] = Names(defaults["rules"]);
  }
  return outline;
}

}  // namespace lp::tools
