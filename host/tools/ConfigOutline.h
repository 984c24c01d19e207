// Where the rules, rule sets and computers of a configuration file stand, and
// which names each computer and rule set lists: for warnings that point at
// the file. Read from a file the settings component has already accepted, so
// nothing here judges the file; what the names mean (a computer's rules in
// order) comes from the settings themselves.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace lp::tools {

struct Place {
  int line = 0;    // 1-based
  int column = 0;  // 1-based
};

struct NamedPlace {
  std::string name;
  Place place;
};

struct ConfigOutline {
  std::map<std::string, Place> rules;         // a rule's name -> where its entry starts
  std::map<std::string, Place> ruleFilters;   // a rule's name -> where its filter is written
  std::vector<NamedPlace> ruleSets;           // file order
  std::map<std::string, std::vector<std::string>> ruleSetMembers;
  std::vector<NamedPlace> computers;          // file order
  // Names listed under `rules:` by each computer and by the defaults (key "").
  std::map<std::string, std::vector<std::string>> listedRules;
  std::vector<std::string> computersWithoutRulesKey;  // they take the defaults' list
};

// The outline of `text`; an empty outline when it is no YAML.
ConfigOutline ReadOutline(std::string_view text);

}  // namespace lp::tools
