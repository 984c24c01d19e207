#include "evaluators/RuleHeads.h"

#include <functional>

#include "evaluators/ComputerEvaluator.h"

namespace lp {
namespace {

std::vector<RuleDefinition*> DefinitionsOf(const ComputerEvaluator& evaluator) {
  std::vector<RuleDefinition*> definitions;
  definitions.reserve(evaluator.ruleEvaluators.size());
  for (const auto& rule : evaluator.ruleEvaluators) definitions.push_back(rule->rule);
  return definitions;
}

std::shared_ptr<RuleHeads> MakeHeads(const ComputerEvaluator& evaluator, std::vector<RuleDefinition*> definitions) {
  auto heads = std::make_shared<RuleHeads>();
  heads->definitions = std::move(definitions);
  for (const auto& rule : evaluator.ruleEvaluators) {
    heads->rules.push_back({rule->filter, rule->notMode, rule->thresholdEnabled,
                            rule->shared != nullptr && rule->shared->thresholdCounting == RuleDefinition::kThresholdCountsReached});
  }
  return heads;
}

// Whether `heads` still says what the rule evaluators of `evaluator` hold.
bool Matches(const RuleHeads& heads, const ComputerEvaluator& evaluator) {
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
  size_t h = rules.size();
  for (RuleDefinition* rule : rules) h = h * 1000003u ^ std::hash<RuleDefinition*>()(rule);
  return h;
}

std::shared_ptr<const RuleHeads> SharedRuleHeads::For(const ComputerEvaluator& evaluator) {
  std::vector<RuleDefinition*> definitions = DefinitionsOf(evaluator);
  auto found = byRules.find(definitions);
  if (found != byRules.end()) {
    std::shared_ptr<const RuleHeads> held = found->second.lock();
    if (held && Matches(*held, evaluator)) return held;
  }
  std::shared_ptr<const RuleHeads> made = MakeHeads(evaluator, definitions);
  if (found != byRules.end()) {
    found->second = made;
    return made;
  }
  if (byRules.size() >= pruneAt) {
    std::erase_if(byRules, [](const auto& entry) { return entry.second.expired(); });
    pruneAt = 2 * byRules.size() + 64;
  }
  byRules.emplace(std::move(definitions), made);
  return made;
}

const RuleHeads& HeadsOf(ComputerEvaluator& evaluator) {
  if (!evaluator.heads || evaluator.heads->rules.size() != evaluator.ruleEvaluators.size()) {
    evaluator.heads = MakeHeads(evaluator, DefinitionsOf(evaluator));
  }
  return *evaluator.heads;
}

}  // namespace lp
