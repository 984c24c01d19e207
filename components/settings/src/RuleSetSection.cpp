// The `rule_sets` section, and the expansion of names of rules and rule sets
// into rules that computers and rule sets use.
#include <algorithm>
#include <unordered_set>

#include "Reading.h"
#include "Suggestion.h"

namespace lp::settings {
namespace {

// Bounds the recursion between ResolveSet and ExpandInto. The outermost set is at depth 0, so
// unread sets at depths 0 to 63 are expanded and one at depth 64 is reported.
constexpr size_t kMaxRuleSetDepth = 64;

using RuleSet = Reading::RuleSet;

// Declared ahead because ResolveSet and ExpandInto call each other.
bool ExpandInto(Reading& r, const Reference& reference, std::vector<Rule*>& out, std::unordered_set<Rule*>& seen,
                size_t depth, std::vector<const Extractor*>* extractors);

// The rules a set lists: the set's value itself, or its `rules` when the set
// is a mapping (which may also have `extract`).
std::optional<std::vector<std::pair<std::string, Spot>>> ReadSetRules(Reading& r, RuleSet& set,
                                                                      const std::string& what) {
  if (!set.value.node.IsMap()) return r.ReadTexts(set.value, what);
  constexpr std::string_view kKeys[] = {"rules", "extract", "description"};
  auto fields = r.ReadMap(set.value, what, kKeys);
  if (!fields) return std::nullopt;
  if (auto* field = fields->Find("description")) r.ReadText(field->value, "description");
  if (auto* field = fields->Find("extract")) {
    // The set's own extractors go in first; ResolveSet appends those of the sets it includes
    // afterwards, and that order is kept.
    if (auto extractors = ReadExtractors(r, field->value)) AddExtractors(set.extractors, *extractors);
  }
  const Field* rules = fields->Find("rules");
  if (!rules) {
    r.Error(set.value.place, what + " needs 'rules' (the rules and rule sets it holds)");
    return std::nullopt;
  }
  return r.ReadTexts(rules->value, what);
}

std::vector<std::string> KnownNames(const Reading& r) {
  std::vector<std::string> known;
  // With too many names the list stays empty, so an unknown name is reported without the cost of
  // copying and sorting them all.
  if (r.names.size() > kMaxSuggestionCandidates) return known;
  known.reserve(r.names.size());
  for (const auto& [name, entry] : r.names) known.push_back(name);
  std::sort(known.begin(), known.end());  // the same suggestion whatever the hash order
  return known;
}

// Registers names and raw values only; the contents wait for ResolveSet. A set can therefore
// include one that stands later in the file.
void ReadRuleSetNames(Reading& r, const Value& value) {
  r.Touch();
  if (!value.node.IsMap()) {
    r.Error(value.place, "rule_sets: expected a mapping from set names to lists of rules, found " +
                             YamlReader::Describe(value.node));
    return;
  }
  for (auto it = value.node.begin(); it != value.node.end(); ++it) {
    r.Touch();
    Value key{it->first, r.SpotOf(it->first, value.place)};
    auto name = r.ReadName(key, "rule set name");
    if (!name) continue;
    // The index stored is the place the push_back below will fill, and the null rule marks the
    // entry as a set. If the name is taken, try_emplace changes nothing and `entry` is the earlier
    // holder; no set is pushed then, so the next new name gets the same index and the indexes stay
    // right.
    auto [entry, added] = r.names.try_emplace(*name, Reading::NameEntry{nullptr, r.sets.size(), key.place});
    if (!added) {
      bool isRule = entry->second.rule != nullptr;
      r.Error(key.place, Quote(*name) + " is already the name of a " + (isRule ? "rule" : "rule set") +
                             " (line " + std::to_string(r.LineOf(entry->second.place)) + ")");
      continue;
    }
    r.sets.push_back(RuleSet{*name, Value{it->second, r.SpotOf(it->second, key.place)}, RuleSet::State::kUnread, {}, {}});
  }
}

// Expands a set on first use and keeps the result in the set, so later references cost a lookup.
// The name must be that of a registered set, not of a rule. The pointer returned points into
// r.sets, and null means the set is unusable and an error has been reported.
const std::vector<Rule*>* ResolveSet(Reading& r, const std::string& name, const Reference& from, size_t depth) {
  RuleSet& set = r.sets[r.names.at(name).set];
  switch (set.state) {
    case RuleSet::State::kDone:
      return &set.rules;
    // The mistakes were reported when the set was first expanded, so this stays silent.
    case RuleSet::State::kBroken:
      return nullptr;
    // Still being read further up the call stack, so this is a cycle. If a lists b and b lists a,
    // expanding a reaches a again through b: the error is placed at the reference in b, then b and
    // after it a end as kBroken.
    case RuleSet::State::kReading:
      r.Error(from.place, "rule set " + Quote(name) + " includes itself");
      return nullptr;
    case RuleSet::State::kUnread:
      break;
  }
  // Comes after the state check, so a set that is already expanded can be used at any depth.
  if (depth >= kMaxRuleSetDepth) {
    r.Error(from.place, "rule sets are nested more than " + std::to_string(kMaxRuleSetDepth) + " deep");
    set.state = RuleSet::State::kBroken;
    return nullptr;
  }
  set.state = RuleSet::State::kReading;
  std::vector<Rule*> rules;
  std::unordered_set<Rule*> seen;
  bool ok = true;
  std::string what = "rule set " + Quote(name);
  std::vector<const Extractor*> extractors;
  if (auto texts = ReadSetRules(r, set, what)) {
    for (const auto& [text, place] : *texts) {
      // ExpandInto stands left of && so that it runs even after a failure and every bad name in
      // the list is reported.
      ok = ExpandInto(r, Reference{text, place}, rules, seen, depth + 1, &extractors) && ok;
    }
  } else {
    ok = false;
  }
  AddExtractors(set.extractors, extractors);
  // sets does not grow while sets are resolved, so `set` still refers to it.
  set.state = ok ? RuleSet::State::kDone : RuleSet::State::kBroken;
  set.rules = std::move(rules);
  return ok ? &set.rules : nullptr;
}

// Appends the rules behind one name to `out`. `seen` must hold just what `out` holds; a rule met
// twice keeps its first position. With S holding b and c, the list a, S, b gives a, b, c.
bool ExpandInto(Reading& r, const Reference& reference, std::vector<Rule*>& out, std::unordered_set<Rule*>& seen,
                size_t depth, std::vector<const Extractor*>* extractors) {
  auto it = r.names.find(reference.name);
  if (it == r.names.end()) {
    r.Error(reference.place, "there is no rule or rule set named " + Quote(reference.name) +
                                 Suggestion(reference.name, KnownNames(r)));
    return false;
  }
  if (it->second.rule) {
    if (seen.insert(it->second.rule).second) out.push_back(it->second.rule);
    return true;
  }
  const std::vector<Rule*>* rules = ResolveSet(r, reference.name, reference, depth);
  if (!rules) return false;
  // Only a set that expanded without error passes its extractors on. A null `extractors` means the
  // caller does not want them.
  if (extractors) AddExtractors(*extractors, r.sets[it->second.set].extractors);
  for (Rule* rule : *rules) {
    if (seen.insert(rule).second) out.push_back(rule);
  }
  return true;
}

}  // namespace

void ReadRuleSetsSection(Reading& r, const Fields& top) {
  // All names are registered before the first set is expanded, since adding to r.sets later could
  // move the sets that ResolveSet refers to.
  if (auto* section = top.Find("rule_sets")) ReadRuleSetNames(r, section->value);
  // Every rule set is expanded even when no computer uses it, so that its
  // mistakes are reported.
  for (size_t i = 0; i < r.sets.size(); ++i) {
    ResolveSet(r, r.sets[i].name, Reference{r.sets[i].name, r.sets[i].value.place}, 0);
  }
}

// Compares pointers, not contents, and keeps the order of first appearance. An extractor reached
// through two sets is therefore listed once.
void AddExtractors(std::vector<const Extractor*>& into, const std::vector<const Extractor*>& more) {
  for (const Extractor* extractor : more) {
    if (std::find(into.begin(), into.end(), extractor) == into.end()) into.push_back(extractor);
  }
}

// Tries every reference before giving up, so one pass reports all unknown names. On failure
// `extractors` may already hold those of the references that did expand.
std::optional<std::vector<Rule*>> ExpandRules(Reading& r, const std::vector<Reference>& references,
                                              std::vector<const Extractor*>* extractors) {
  std::vector<Rule*> rules;
  std::unordered_set<Rule*> seen;
  bool ok = true;
  for (const auto& reference : references) ok = ExpandInto(r, reference, rules, seen, 0, extractors) && ok;
  if (!ok) return std::nullopt;
  return rules;
}

}  // namespace lp::settings
