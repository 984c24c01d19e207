/*
 * Builds, for each list of rules, a compact array with what the row loop reads of every rule
 * before its filter passes the row. MakeHeads copies these values out of a computer's rule
 * evaluators and hands out leading-test slots in rule order. SharedRuleHeads::For looks the array
 * up by the list of definitions and has Matches check a held one before it is shared, while
 * HeadsOf makes one for a single evaluator when needed.
 */
#include "evaluators/RuleHeads.h"

#include <functional>
#include <string>
#include <unordered_map>

#include "evaluators/ComputerEvaluator.h"

namespace lp {
namespace {

std::vector<RuleDefinition*> DefinitionsOf(const ComputerEvaluator& evaluator) {
  std::vector<RuleDefinition*> definitions;
  definitions.reserve(evaluator.ruleEvaluators.size());
  for (const auto& rule : evaluator.ruleEvaluators) definitions.push_back(rule->rule);
  return definitions;
}

// Gives `head` the slot of its filter's leading test, when the filter is its
// shared rule's (whose leading test it is) and a slot is left; rules whose
// leading tests have one key share a slot.
void PlaceLeadingTest(const RuleEvaluator& rule, RuleHead& head, std::unordered_map<std::u16string, int32_t>& slots,
                      RuleHeads& heads) {
  if (rule.shared == nullptr || rule.shared->filter.get() != rule.filter || !rule.shared->leading.filter) return;
  const LeadingTest& leading = rule.shared->leading;
  auto found = slots.find(leading.key);
  if (found == slots.end()) {
    // With all slots taken the head keeps its null test and slot -1. A later rule whose key
    // already has a slot still gets that one.
    if (heads.leadingSlots >= RuleHeads::kLeadingSlots) return;
    found = slots.emplace(leading.key, heads.leadingSlots++).first;
  }
  head.leading = leading.filter.get();
  head.leadingSlot = found->second;
}

std::shared_ptr<RuleHeads> MakeHeads(const ComputerEvaluator& evaluator, std::vector<RuleDefinition*> definitions) {
  auto heads = std::make_shared<RuleHeads>();
  heads->definitions = std::move(definitions);
  // Rules whose leading tests have the keys A, B, A get the slots 0, 1, 0, and leadingSlots ends
  // at 2.
  std::unordered_map<std::u16string, int32_t> slots;
  for (const auto& rule : evaluator.ruleEvaluators) {
    RuleHead head;
    head.filter = rule->filter;
    head.notMode = rule->notMode;
    head.thresholdEnabled = rule->thresholdEnabled;
    head.countsEveryRow =
        rule->shared != nullptr && rule->shared->thresholdCounting == RuleDefinition::kThresholdCountsReached;
    PlaceLeadingTest(*rule, head, slots, *heads);
    heads->rules.push_back(head);
  }
  return heads;
}

// Whether `heads` still says what the rule evaluators of `evaluator` hold.
bool Matches(const RuleHeads& heads, const ComputerEvaluator& evaluator) {
  // Must come first: the loop indexes both lists by the same position.
  if (heads.rules.size() != evaluator.ruleEvaluators.size()) return false;
  for (size_t i = 0; i < heads.rules.size(); ++i) {
    const RuleEvaluator& rule = *evaluator.ruleEvaluators[i];
    const RuleHead& head = heads.rules[i];
    if (heads.definitions[i] != rule.rule || head.filter != rule.filter || head.notMode != rule.notMode ||
        head.thresholdEnabled != rule.thresholdEnabled) {
      return false;
    }
  }
  return true;
}

}  // namespace

size_t SharedRuleHeads::Hash::operator()(const std::vector<RuleDefinition*>& rules) const noexcept {
  // The order of the rules counts in the hash, as heads are matched to evaluators by position.
  size_t h = rules.size();
  for (RuleDefinition* rule : rules) h = h * 1000003u ^ std::hash<RuleDefinition*>()(rule);
  return h;
}

std::shared_ptr<const RuleHeads> SharedRuleHeads::For(const ComputerEvaluator& evaluator) {
  std::vector<RuleDefinition*> definitions = DefinitionsOf(evaluator);
  // The cache takes a copy of the list as its key, so the list is still whole when the maker
  // copies it into the heads. Moving it into the call would leave them without definitions.
  return byRules.Find(
      definitions, [&] { return MakeHeads(evaluator, definitions); },
      [&](const RuleHeads& held) { return Matches(held, evaluator); });
}

const RuleHeads& HeadsOf(ComputerEvaluator& evaluator) {
  if (!evaluator.heads || evaluator.heads->rules.size() != evaluator.ruleEvaluators.size()) {
    // The evaluator keeps what is made here, so the returned reference holds until its heads are
    // replaced.
    evaluator.heads = MakeHeads(evaluator, DefinitionsOf(evaluator));
  }
  return *evaluator.heads;
}

}  // namespace lp
