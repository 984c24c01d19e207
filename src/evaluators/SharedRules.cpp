/*
 * Reads a rule definition once into a SharedRule that the evaluators of many computers can hold.
 * MakeSharedRule takes the filter first, then the leading test, the counting and key settings, and
 * last the actions if the rule has any. SharedRules::For keeps the result under the definition's
 * address and reads again once nobody holds it.
 */
#include "evaluators/SharedRules.h"

namespace lp {
namespace {

// The text of a recipient list, copied; a missing list or text is the empty text.
std::u16string TextOf(RecipientList* list) {
  if (list == nullptr) return {};
  const char16_t* text = list->GetText();
  return text != nullptr ? std::u16string(text) : std::u16string();
}

// A table has room for at least one key: 0 or -5 gives 1, 500 stays 500.
size_t Capacity(int32_t maxKeys) { return maxKeys > 0 ? static_cast<size_t>(maxKeys) : 1; }

// The view borrows the definition's text and copies nothing.
std::u16string_view FieldsOf(const char16_t* fields) {
  return fields != nullptr ? std::u16string_view(fields) : std::u16string_view();
}

void ReadKeys(RuleDefinition& definition, SharedRule& rule) {
  rule.notMode = definition.GetNotMode();
  rule.thresholdEnabled = definition.IsThresholdEnabled();
  rule.thresholdCounting = definition.GetThresholdCounting();
  rule.keepHeldRows = definition.KeepsHeldRows();
  rule.thresholdKey.SetFields(FieldsOf(definition.GetThresholdKeyFields()));
  // Without key fields the defaults stay, and RuleEvaluator::Fill leaves the threshold table
  // unconfigured.
  if (!rule.thresholdKey.Empty()) {
    rule.thresholdMaxKeys = Capacity(definition.GetThresholdMaxKeys());
    rule.thresholdIdle = definition.GetThresholdInterval();
  }
  rule.suppressInterval = definition.GetSuppressInterval();
  if (rule.suppressInterval < 0) rule.suppressInterval = 0;
  rule.suppressKey.SetFields(FieldsOf(definition.GetSuppressKeyFields()));
  // Suppression without key fields keeps the default bound of 1 key, with which Fill still
  // configures the table.
  if (rule.suppressInterval > 0 && !rule.suppressKey.Empty()) {
    rule.suppressMaxKeys = Capacity(definition.GetSuppressMaxKeys());
  }
}

// Copies the texts, so that later use of them needs no call on the actions.
void ReadActions(RuleActions& actions, SharedRule& rule) {
  rule.archiveEvent = actions.GetArchive();
  rule.emailAlert = actions.GetEmailAlert();
  rule.emailGroups = TextOf(actions.GetEmailGroups());
  rule.emailUsers = TextOf(actions.GetEmailUsers());
  rule.smsAlert = actions.GetSmsAlert();
  rule.smsGroups = TextOf(actions.GetSmsGroups());
  rule.smsUsers = TextOf(actions.GetSmsUsers());
  rule.networkAlert = actions.GetNetworkAlert();
  rule.networkGroups = TextOf(actions.GetNetworkGroups());
  rule.networkUsers = TextOf(actions.GetNetworkUsers());
  rule.runCommand = actions.GetRunCommand();
  const char16_t* command = actions.GetCommandLine();
  rule.commandLine = command != nullptr ? command : u"";
  // The command line is split once here instead of at each launch; a rule that runs none keeps the
  // default limits.
  if (rule.runCommand) {
    rule.command = ParseCommandLine(rule.commandLine);
    rule.commandLimits = actions.GetCommandLimits();
  }
}

}  // namespace

std::shared_ptr<SharedRule> MakeSharedRule(RuleDefinition& definition, SharedFilters* filters) {
  auto rule = std::make_shared<SharedRule>();
  IFilterDefinition* filterDefinition = definition.GetFilterDefinition();
  rule->filter = filters != nullptr ? filters->For(filterDefinition) : MakeFilter(filterDefinition);
  rule->leading = MakeLeadingTest(filterDefinition);
  ReadKeys(definition, *rule);
  // A rule without actions keeps its action flags false and its recipients empty.
  if (definition.HasActions() == 0) return rule;
  if (RuleActions* actions = definition.GetActions()) ReadActions(*actions, *rule);
  return rule;
}

std::shared_ptr<SharedRule> SharedRules::For(RuleDefinition& definition, SharedFilters* filters) {
  return byDefinition.Find(&definition, [&] { return MakeSharedRule(definition, filters); });
}

}  // namespace lp
