/*
 * Builds the evaluator of one computer from the rules settings, registers it with the processor,
 * and releases what it owns at the end. CreateComputerEvaluator fetches the rule list, passes it
 * to a new evaluator, reads the flags and extractors, and then fills one rule evaluator per rule.
 * Registration comes last, so a failure in the earlier steps destroys the unfinished evaluator,
 * whose destructor releases the list and the extractors made so far.
 */
#include "evaluators/ComputerEvaluator.h"

#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "log/Log.h"
#include "logicprocessor/common/Released.h"
#include "matching/WeeklySchedule.h"
#include "processor/LogicProcessorInst.h"

namespace lp {
namespace {

std::u16string_view TextOf(const char16_t* text) {
  return text != nullptr ? std::u16string_view(text) : std::u16string_view();
}

// The computer's extractors, compiled by the filter library.
void MakeExtractors(IRulesSettings& settings, ComputerEvaluator& evaluator, int32_t kind) {
  Released<ExtractorList> list(settings.GetExtractors(evaluator.computerName.c_str(), kind));
  if (list == nullptr) return;
  const uint32_t count = list->GetCount();
  // With the room reserved up front, push_back cannot fail on allocation and leave a newly made
  // extractor that nobody releases.
  evaluator.extractors.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    IFieldExtractor* extractor = CreateFieldExtractor(list->GetField(i), list->GetPattern(i));
    if (extractor == nullptr) throw std::runtime_error("the filter library made no extractor");
    evaluator.extractors.push_back(extractor);
  }
}

}  // namespace

// An exception in the body, such as a failed copy of the name, is logged and not passed on. The
// object then exists with an incomplete name, so a caller has to compare computerName with what it
// passed in.
ComputerEvaluator::ComputerEvaluator(std::u16string_view name, RuleList* rules,
                                     AlertTemplates* templates, ProcessorKind kind,
                                     IMonitorDataManager* monitor)
    : ruleList(rules), alerts(templates) {
  // The list is taken before anything can fail, so that it is always released
  // with the evaluator.
  try {
    monitorDataManager = monitor;
    processorKind = kind;
    computerName.assign(name);
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception when creating comp evaluator");
  }
}

ComputerEvaluator::~ComputerEvaluator() {
  try {
    // The rule evaluators were filled from definitions the rule list handed out, so they go before
    // the list is released.
    for (std::unique_ptr<RuleEvaluator>& ruleEvaluator : ruleEvaluators) ruleEvaluator.reset();
    ruleEvaluators.clear();
    ruleEvaluators.shrink_to_fit();
    for (IFieldExtractor* extractor : extractors) extractor->Release();
    extractors.clear();
    if (RuleList* rules = std::exchange(ruleList, nullptr)) rules->Release();
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception when destroying comp evaluator");
  }
}

void CreateComputerEvaluator(LogicProcessorInst& processor, const std::u16string& computerName) {
  try {
    LogFormat(kLogInformation, u"Init computer evaluator for %s ...", computerName);
    Released<IRulesSettings> settings(CreateRulesSettings());
    if (settings == nullptr) throw std::runtime_error("the settings library made no rules settings");

    LogMessage(kLogInformation, u"Getting rules for computer ...");
    Released<RuleList> rules(settings->GetRules(computerName.c_str(), processor.kind));
    if (rules == nullptr) throw std::runtime_error("the settings library gave no rule list");

    auto evaluator = std::make_unique<ComputerEvaluator>(computerName, rules.get(),
                                                         &processor.alertTemplates, processor.kind,
                                                         processor.monitorDataManager);
    // Until the constructor has returned, the holder still releases the list on an exception;
    // giving it up only now avoids both a leak and a double release.
    RuleList* ruleList = rules.release();  // the evaluator owns it now
    // Detects a name copy that failed inside the constructor, which would otherwise register an
    // evaluator with the wrong name.
    if (evaluator->computerName != computerName) throw std::bad_alloc();

    LogMessage(kLogInformation, u"Getting flags for computer ...");
    LogMessage(kLogInformation, u"Getting archive all for computer ...");
    evaluator->archiveAll = settings->GetArchiveAll(computerName.c_str(), processor.kind);
    LogMessage(kLogInformation, u"Getting disabled for computer ...");
    evaluator->disabled = !settings->IsComputerEnabled(computerName.c_str());
    LogMessage(kLogInformation, u"Getting accept for computer ...");
    evaluator->notAccepted = !settings->IsAccepted(computerName.c_str(), processor.kind);
    LogMessage(kLogInformation, u"Getting NOT for computer ...");
    SetNotString(evaluator->notString, evaluator->dayStrings,
                 TextOf(settings->GetNotString(computerName.c_str())));
    LogMessage(kLogInformation, TextOf(settings->GetNotString(computerName.c_str())));
    MakeExtractors(*settings, *evaluator, processor.kind);
    // The settings are finished with before the rule evaluators are made. Emptying the holder
    // first keeps its destructor from releasing them a second time.
    settings.release()->Release();

    LogMessage(kLogInformation, u"Creating rule evaluators ...");
    for (uint32_t i = 0; i < ruleList->GetCount(); ++i) {
      RuleDefinition* rule = ruleList->GetRule(i);
      auto ruleEvaluator = std::make_unique<RuleEvaluator>();
      ruleEvaluator->Fill(rule, &processor.filters, &processor.rules);
      if (ruleEvaluator->shared->suppressInterval > 0 || !ruleEvaluator->shared->thresholdKey.Empty()) {
        // The plain pointer stays valid after the move below, because moving a unique_ptr does not
        // move the object it owns.
        evaluator->countingRules.push_back(ruleEvaluator.get());
      }
      evaluator->ruleEvaluators.push_back(std::move(ruleEvaluator));
    }
    // Set only once the loop has seen every rule, so a partly filled countingRules is not taken
    // for the full list.
    evaluator->countingRulesKnown = true;
    evaluator->heads = processor.ruleHeads.For(*evaluator);

    // Registration cannot fail half way: the list has room before the map
    // takes the evaluator. An evaluator replaced under the same name leaves
    // the list too, so the list never holds a destroyed one.
    processor.evaluators.reserve(processor.evaluators.size() + 1);
    ComputerEvaluator*& indexed = processor.evaluatorIndex[computerName];
    auto [entry, added] = processor.evaluatorsByName.try_emplace(computerName);
    processor.EvaluatorsChanged();
    if (!added) {
      // The old pointer has to leave the list while the map entry still holds it; the assignment
      // to entry->second below destroys that evaluator.
      std::erase(processor.evaluators, entry->second.get());
      ++processor.evaluatorsGeneration;
    }
    // Taken before the move, which leaves evaluator null; the list and the index both store this
    // borrowed pointer while the map owns the object.
    ComputerEvaluator* registered = evaluator.get();
    entry->second = std::move(evaluator);
    processor.evaluators.push_back(registered);
    indexed = registered;
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception on init computer evaluator");
  }
}

}  // namespace lp
