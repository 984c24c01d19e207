#include "evaluators/RuleEvaluator.h"

#include <stdexcept>
#include <utility>

#include "log/Log.h"

namespace lp {
namespace {

// The text of a recipient list, copied; a missing list or text is the empty text.
std::u16string TextOf(RecipientList* list) {
  if (list == nullptr) return {};
  const char16_t* text = list->GetText();
  return text != nullptr ? std::u16string(text) : std::u16string();
}

}  // namespace

RuleEvaluator::~RuleEvaluator() {
  if (filter == nullptr) return;
  try {
    filter->Release();
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception when releasing rule filter");
  }
}

void RuleEvaluator::Fill(RuleDefinition* definition) {
  if (definition == nullptr) throw std::invalid_argument("no rule to fill the rule evaluator from");
  rule = definition;
  IFilter* made = CreateFilterFromFilterDefinition(rule->GetFilterDefinition());
  if (made == nullptr) throw std::runtime_error("the filter library made no filter for the rule");
  if (IFilter* previous = std::exchange(filter, made)) previous->Release();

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
