// Batch processing of a processor: ProcessEvents and the evaluator lookup.
// ProcessEvents here logs its start and keeps its catch-all; the rows, the
// archiving and the monitor messages are done by the batch-processing code
// that takes this file over.
#include "evaluators/ComputerEvaluator.h"
#include "log/Log.h"
#include "processor/LogicProcessorInst.h"

namespace lp {

void LogicProcessorInst::ProcessEvents(EventRowset* rowset) {
  try {
    LogMessage(kLogInformation, u"Processing events ...");
    static_cast<void>(rowset);
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception on process events");
  }
}

ComputerEvaluator* LogicProcessorInst::GetEvaluator(std::u16string computerName) {
  try {
    auto found = evaluatorsByName.find(computerName);
    if (found != evaluatorsByName.end()) {
      return found->second.get();
    }
    CreateComputerEvaluator(*this, computerName);
    found = evaluatorsByName.find(computerName);
    return found == evaluatorsByName.end() ? nullptr : found->second.get();
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception on get evaluator");
    return nullptr;
  }
}

}  // namespace lp
