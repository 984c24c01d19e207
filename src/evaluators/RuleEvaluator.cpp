#include "evaluators/RuleEvaluator.h"

#include <stdexcept>
#include <utility>

namespace lp {
namespace {

// The text of a recipient list, copied; a missing list or text is the empty text.
std::u16string TextOf(RecipientList* list) {
  if (list == nullptr) return {};
  const char16_t* text = list->GetText();
  return text != nullptr ? std::u16string(text) : std::u16string();
}

constexpr int64_t kNeverIdle = int64_t{1} << 62;

size_t Capacity(int32_t maxKeys) { return maxKeys > 0 ? static_cast<size_t>(maxKeys) : 1; }

std::u16string_view FieldsOf(const char16_t* fields) {
  return fields != nullptr ? std::u16string_view(fields) : std::u16string_view();
}

}  // namespace

void RuleEvaluator::FillKeys(RuleDefinition& definition) {
  notMode = definition.GetNotMode();
  thresholdEnabled = definition.IsThresholdEnabled();
  thresholdCounting = definition.GetThresholdCounting();
  keepHeldRows = definition.KeepsHeldRows();
  thresholdKey.SetFields(FieldsOf(definition.GetThresholdKeyFields()));
  if (!thresholdKey.Empty()) {
    thresholdKeys.Configure(Capacity(definition.GetThresholdMaxKeys()), definition.GetThresholdInterval());
  }
  suppressInterval = definition.GetSuppressInterval();
  if (suppressInterval < 0) suppressInterval = 0;
  suppressKey.SetFields(FieldsOf(definition.GetSuppressKeyFields()));
  if (suppressInterval > 0) {
    // A suppression key is kept past its window, so that the next alert of
    // the key can say how many firings were suppressed; only the bound ends it.
    suppressionKeys.Configure(suppressKey.Empty() ? 1 : Capacity(definition.GetSuppressMaxKeys()), kNeverIdle);
  }
}

void RuleEvaluator::Fill(RuleDefinition* definition, SharedFilters* filters) {
  if (definition == nullptr) throw std::invalid_argument("no rule to fill the rule evaluator from");
  rule = definition;
  IFilterDefinition* filterDefinition = rule->GetFilterDefinition();
  heldFilter = filters != nullptr ? filters->For(filterDefinition) : MakeFilter(filterDefinition);
  filter = heldFilter.get();
  FillKeys(*rule);

  if (rule->HasActions() == 0) return;
  RuleActions* actions = rule->GetActions();
  if (actions == nullptr) return;

  archiveEvent = actions->GetArchive();
  emailAlert = actions->GetEmailAlert();
  emailGroups = TextOf(actions->GetEmailGroups());
  emailUsers = TextOf(actions->GetEmailUsers());
  smsAlert = actions->GetSmsAlert();
  smsGroups = TextOf(actions->GetSmsGroups());
  smsUsers = TextOf(actions->GetSmsUsers());
  networkAlert = actions->GetNetworkAlert();
  networkGroups = TextOf(actions->GetNetworkGroups());
  networkUsers = TextOf(actions->GetNetworkUsers());
  runCommand = actions->GetRunCommand();
  const char16_t* command = actions->GetCommandLine();
  commandLine = command != nullptr ? command : u"";
  if (runCommand) {
    this->command = ParseCommandLine(commandLine);
    commandLimits = actions->GetCommandLimits();
  }
}

}  // namespace lp
