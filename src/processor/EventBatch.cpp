// Batch processing of a processor: ProcessEvents and the evaluator lookup.
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "alerts/CommandGate.h"
#include "alerts/Commands.h"
#include "evaluators/ComputerEvaluator.h"
#include "log/Log.h"
#include "logicprocessor/common/Released.h"
#include "matching/EventTime.h"
#include "matching/RowEvaluation.h"
#include "platform/LocalTime.h"
#include "processor/ComputerLimits.h"
#include "processor/LogicProcessorInst.h"
#include "processor/StoreBatch.h"

namespace lp {
namespace {

constexpr char16_t kSourceComputerField[] = u"SOURCE_COMPUTER";
constexpr char16_t kEventIdField[] = u"VOQ_ID";

bool IsEmptyText(std::u16string_view text) { return text.empty(); }

// The batch's settings end in a destructor: a Release that raises is logged
// and the batch goes on.
void LogSettingsReleaseRaised() noexcept {
  LogMessage(kLogError, u"Unexpected exception when releasing rules settings");
}

// SOURCE_COMPUTER of a batch's rows: read through its column, found once per
// batch (by name where the rowset has no such column, which raises as a
// read by name does), and written back only when the computer's name
// differs from the row's whole text (a host name that is already the
// computer's name stays as it is).
class SourceColumn {
 public:
  explicit SourceColumn(EventRowset& rowset) : column_(rowset.GetColumnIndex(kSourceComputerField)) {}
  const char16_t* Read(EventRow& row) const {
    return column_ >= 0 ? row.GetFieldText(column_) : row.GetFieldTextByName(kSourceComputerField);
  }
  // `text` is what Read gave for the row.
  void Write(EventRow& row, const char16_t* text, const std::u16string& name) const {
    if (column_ >= 0 && text != nullptr && static_cast<size_t>(row.GetFieldTextLength(column_)) == name.size() &&
        std::u16string_view(text, name.size()) == name) {
      return;
    }
    row.SetFieldTextByName(name.c_str(), kSourceComputerField);
  }

 private:
  int32_t column_;
};

// The syslog way: every row names its computer, resolved through the cache
// and the rules settings; each computer has its own evaluator. A row whose
// evaluator cannot be had (its creation failed and was logged) stays in the
// batch unevaluated, like a row whose evaluation failed.
void ProcessSyslogRows(LogicProcessorInst& processor, EventRowset& rowset) {
  LogMessage(kLogInformation, u"Processing syslog events");
  Released<IRulesSettings> settings(CreateRulesSettings(), ReleaseObject{LogSettingsReleaseRaised});
  if (settings == nullptr) throw std::runtime_error("no rules settings");
  processor.limits = ReadComputerLimits(*settings);
  ++processor.batchNumber;
  const int64_t now = platform::CurrentTime64();
  const int64_t overflowBefore = processor.overflowRows;
  // Kept across rows: once they are large enough, a row costs no allocation.
  std::u16string source;
  std::u16string computerName;
  const SourceColumn sourceColumn(rowset);
  for (int32_t i = 0; i < rowset.GetRowCount(); ++i) {
    EventRow& row = *rowset.GetRow(i);
    // The row's own text, read before the row's field is set.
    const char16_t* text = sourceColumn.Read(row);
    const std::u16string_view sourceText = text != nullptr ? std::u16string_view(text) : std::u16string_view();

    ResolvedSource* cached = processor.computerNameCache.Find(sourceText);
    if (cached == nullptr) {
      source.assign(sourceText);
      LogMessage(kLogInformation, u"Looking up computer name ...");
      const char16_t* resolved = settings->ResolveComputerName(source.c_str());
      computerName.assign(resolved == nullptr ? u"" : resolved);
      LogFormat(kLogInformation, u"Computer name is %s", computerName);
      if (processor.computerNameCache.size() >= kComputerNameCacheLimit) {
        processor.computerNameCache.clear();
      }
      cached = &processor.computerNameCache.Add(source, ResolvedSource{computerName});
    }
    ResolvedSource& resolved = *cached;
    ComputerEvaluator* evaluator = nullptr;
    if (resolved.evaluator != nullptr && resolved.generation == processor.evaluatorsGeneration) {
      evaluator = resolved.evaluator;
      MarkUsed(processor, *evaluator, now);
      sourceColumn.Write(row, text, evaluator->computerName);
    } else {
      source.assign(sourceText);
      computerName = IsEmptyText(resolved.computerName) ? source : resolved.computerName;
      const int64_t overflowed = processor.overflowRows;
      evaluator = EvaluatorFor(processor, computerName, now);
      row.SetFieldTextByName(computerName.c_str(), kSourceComputerField);
      // Rows taken by the overflow computer stay on this way: each is counted.
      resolved.evaluator = processor.overflowRows == overflowed ? evaluator : nullptr;
      resolved.generation = processor.evaluatorsGeneration;
    }
    if (evaluator == nullptr) continue;
    evaluator->ruleCountersToSend = true;
    EvaluateRow(*evaluator, rowset, row, i);
    RunCommands(evaluator->pendingCommands);
  }
  settings.reset();
  if (processor.overflowRows != overflowBefore) {
    LogFormat(kLogError, u"%d rows of computers beyond the limit of %d were evaluated as %s",
              processor.overflowRows - overflowBefore, processor.limits.maxComputers,
              processor.limits.overflowComputer);
  }
  LogMessage(kLogInformation, u"Finished processing syslog events");
}

// The W3C way: one evaluator, named after the processor. A batch whose
// evaluator cannot be had is archived as it came.
void ProcessW3cRows(LogicProcessorInst& processor, EventRowset& rowset) {
  LogFormat(kLogInformation, u"Processing %d w3c events", rowset.GetRowCount());
  ComputerEvaluator* evaluator = processor.GetEvaluator(processor.name);
  if (evaluator != nullptr) {
    if (evaluator->archiveAll) {
      const auto rowCount = static_cast<uint32_t>(rowset.GetRowCount());
      evaluator->counters.received = rowCount;
      evaluator->counters.archived = rowCount;
      evaluator->counters.otherLevel = rowCount;
      for (int32_t i = 0; i < rowset.GetRowCount(); ++i) {
        rowset.GetRow(i)->SetFieldTextByName(NewEventId().c_str(), kEventIdField);
      }
    } else {
      LogMessage(kLogInformation, u"Archive all flag not set, processing rows ...");
      evaluator->ruleCountersToSend = true;
      for (int32_t i = 0; i < rowset.GetRowCount(); ++i) {
        EvaluateRow(*evaluator, rowset, *rowset.GetRow(i), i);
      }
      RunCommands(evaluator->pendingCommands);
    }
  }
  LogMessage(kLogInformation, u"Finished processing w3c events");
}

}  // namespace

void LogicProcessorInst::ProcessEvents(EventRowset* rowset) {
  try {
    LogMessage(kLogInformation, u"Processing events ...");
    if (rowset == nullptr) throw std::invalid_argument("no rowset");
    // Programs that ended since the last batch free their places first.
    CommandGate::Instance().Poll();
    if (kind == kSyslogProcessor) {
      ProcessSyslogRows(*this, *rowset);
    } else {
      ProcessW3cRows(*this, *rowset);
    }
    LogMessage(kLogInformation, u"Archiving events...");
    if (rowset->GetRowCount() < 1) {
      LogMessage(kLogWarning, u"No events to archive...");
    } else {
      StoreBatch(*this, *rowset);
    }
    CommandGate::Instance().Poll();
    SendMonitorMessages(*this);
    if (kind == kSyslogProcessor) ReleaseIdleEvaluators(*this, platform::CurrentTime64());
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception on process events");
  }
}

ComputerEvaluator* LogicProcessorInst::GetEvaluator(const std::u16string& computerName) {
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
