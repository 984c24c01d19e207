// Runs lines through the real engine in a dry run (DryRun.h: nothing stored,
// no command launched, fired rows kept) and reports per row what it did: for
// `test` (one case at a time, each from a fresh engine state) and `replay`.
// The configuration must be loaded and the dry run switched on before.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CaseCheck.h"
#include "alerts/CommandLine.h"
#include "Engine.h"
#include "logicprocessor/RulesSettings.h"
#include "logicprocessor/rowset/Rowset.h"
#include "parse/SyslogParser.h"
#include "parse/W3cParser.h"
#include "logicprocessor/common/Released.h"

namespace lp::tools {

class CaseRunner {
 public:
  CaseRunner();
  ~CaseRunner();
  CaseRunner(const CaseRunner&) = delete;
  CaseRunner& operator=(const CaseRunner&) = delete;

  // The outcome of `c`'s lines, from rule states of their own (thresholds
  // start empty). Raises std::runtime_error when a W3C line is no entry.
  CaseOutcome Run(const TestCase& c);

 private:
  struct RuleFacts {
    bool archive = true;
    bool keepsHeldRows = true;  // the rows its threshold holds back are archived
    bool runCommand = false;
    CommandLine command;  // split as the engine splits it, placeholders not filled
  };
  RuleFacts Facts(const std::u16string& computer, int32_t kind, const std::string& rule);
  // Parses the case's lines into `rowset`; the W3C server they resolve to
  // (empty for syslog lines, whose rows name their own computer).
  std::u16string FillRows(const TestCase& c, lp::rowset::Rowset& rowset, const EventTimestamp& now);

  lp::host::LocalClock clock;
  lp::host::Engine engine;
  // The display values the engine's syslog processors fill commands with.
  AlertTemplates syslogRecord;
  Released<IRulesSettings> settings;
};

}  // namespace lp::tools
