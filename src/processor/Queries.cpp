// The host's questions to a processor: the alert text, the number of computers
// and their names. Both texts point into resultText.
#include <vector>

#include "alerts/AlertQueue.h"
#include "evaluators/ComputerEvaluator.h"
#include "evaluators/ElementAt.h"
#include "log/Log.h"
#include "processor/LogicProcessorInst.h"

namespace lp {
namespace {
// The failure paths return this static text, so the host gets a valid empty string and not a null
// pointer.
constexpr char16_t kEmptyText[] = u"";
}  // namespace

const char16_t* LogicProcessorInst::GetAlerterString() {
  try {
    LogMessage(kLogInformation, u"Getting alerter string");
    std::vector<AlertQueue*> queues;
    queues.reserve(evaluators.size());
    // A computer with no alert waiting adds nothing to the text.
    for (ComputerEvaluator* evaluator : evaluators) {
      if (!evaluator->alerts.Empty()) queues.push_back(&evaluator->alerts);
    }
    CollectAlerts(queues, resultText);
    return resultText.c_str();
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception on get alerter string");
    return kEmptyText;
  }
}

int32_t LogicProcessorInst::GetComputerCount() {
  try {
    return static_cast<int32_t>(evaluators.size());
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception when getting computer count");
    return 0;
  }
}

const char16_t* LogicProcessorInst::GetComputerNameAt(int32_t index) {
  try {
    // The name goes into the same buffer as the alert text: a pointer returned earlier by this
    // method or by GetAlerterString must not be used after this line.
    resultText = ElementAt(evaluators, index)->computerName;
    return resultText.c_str();
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception on get computer name");
    return kEmptyText;
  }
}

}  // namespace lp
