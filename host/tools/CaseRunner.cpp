/*
 * Sends a case's log lines through the engine and works out for each row which rule marked it,
 * whether that rule fired, whether the row would be archived and which command would start. Run
 * has FillRows parse the lines into a rowset, lets the engine process it, and then reads the rule
 * names and discard marks back from the same rowset. What a rule does with its rows comes from
 * Facts. The suppression counts have to be taken after processing and before the commands are
 * collected.
 */
#include "CaseRunner.h"

#include <map>
#include <stdexcept>

#include "Commands.h"
#include "alerts/TemplateExpansion.h"
#include "DryRun.h"
#include "Pipeline.h"
#include "RowText.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/rowset/Columns.h"
#include "logicprocessor/common/Released.h"

namespace lp::tools {

using lp::text::ToUtf16;
using lp::text::ToUtf8;

CaseRunner::CaseRunner()
    : engine(lp::host::DefaultTemplates()), settings(lp::host::CreateComponentRulesSettings()) {
  for (const lp::host::DisplayValue& v : lp::host::DefaultTemplates().syslogDisplayValues) {
    StoreDisplayValue(syslogRecord, v.field, v.value, v.text);
  }
}

CaseRunner::~CaseRunner() = default;

// Looks the rule up by name in the list of the given computer and kind. When there is no list, no
// such rule, or a rule without actions, the defaults of RuleFacts stand for what was not read:
// archived, and no command.
CaseRunner::RuleFacts CaseRunner::Facts(const std::u16string& computer, int32_t kind, const std::string& rule) {
  RuleFacts facts;
  Released<RuleList> rules(settings->GetRules(computer.c_str(), kind));
  if (rules == nullptr) return facts;
  for (uint32_t i = 0; i < rules->GetCount(); ++i) {
    RuleDefinition* r = rules->GetRule(i);
    if (ToUtf8(r->GetName()) != rule) continue;
    facts.keepsHeldRows = r->KeepsHeldRows();
    if (RuleActions* a = r->GetActions()) {
      facts.archive = a->GetArchive();
      facts.runCommand = a->GetRunCommand();
      facts.command = ParseCommandLine(a->GetCommandLine() != nullptr ? a->GetCommandLine() : u"");
    }
    break;
  }
  return facts;
}

std::u16string CaseRunner::FillRows(const TestCase& c, lp::rowset::Rowset& rowset, const EventTimestamp& now) {
  lp::host::PipelineOptions options;
  options.defaultSource = ToUtf16(c.computer.empty() ? lp::host::LocalHostName() : c.computer);
  std::u16string server;
  if (c.w3c) {
    lp::host::W3cParser parser(clock);
    lp::host::W3cRecord record;
    // The parser gets the column names as a directive first, because the entries that follow are
    // read by them.
    parser.Parse("#Fields: " + c.fields, record);
    for (const std::string& line : c.lines) {
      if (parser.Parse(line, record) != lp::host::W3cParser::LineKind::Entry) {
        throw std::runtime_error("the line \"" + line + "\" is a directive or blank, not a W3C entry");
      }
      // Settled once, by the first entry, and kept for the rest. The case's computer comes first,
      // then the name in the record, then "w3c"; a name the settings resolve to replaces it.
      if (server.empty()) {
        server = !c.computer.empty() ? ToUtf16(c.computer) : ToUtf16(record.Text(lp::host::W3cText::ComputerName));
        if (server.empty()) server = u"w3c";
        std::u16string resolved = settings->ResolveComputerName(server.c_str());
        if (!resolved.empty()) server = resolved;
      }
      lp::host::FillW3cRow(rowset, record, server, now);
    }
  } else {
    lp::host::SyslogParser parser(clock);
    lp::host::SyslogRecord record;
    for (const std::string& line : c.lines) {
      parser.Parse(line, record);
      lp::host::FillSyslogRow(rowset, record, {}, now, options);
    }
  }
  return server;
}

CaseOutcome CaseRunner::Run(const TestCase& c) {
  const int32_t kind = c.w3c ? kProcessorKindW3c : kProcessorKindSyslog;
  lp::rowset::Rowset rowset(lp::host::RowsetColumns(kind));
  // All rows of the case share this one time.
  const EventTimestamp now = clock.Now();
  const std::u16string server = FillRows(c, rowset, now);
  const int32_t id = c.w3c ? engine.W3cProcessor(server) : engine.SyslogProcessor();
  const std::string xml = engine.Process(id, rowset);
  engine.ReleaseProcessors();  // the next case starts from empty thresholds

  // Firings whose command the rule's suppression held back launch nothing.
  std::map<std::string, int64_t> suppressed;
  // Adds up the counts of all keys that end in the same rule name, since the rows below are
  // matched to them by rule alone.
  for (const auto& [key, count] : lp::host::TakeDryRunSuppressions()) suppressed[ToUtf8(key.second)] += count;

  CaseOutcome outcome;
  outcome.alerts = ParseAlerts(xml);
  const int32_t ruleColumn = rowset.GetColumnIndex(u"RULE_NAME");
  const int32_t sourceColumn = rowset.GetColumnIndex(u"SOURCE_COMPUTER");
  for (int32_t i = 0; i < rowset.GetRowCount(); ++i) {
    lp::rowset::Row& row = rowset.MutableRow(i);
    const std::string rule = ToUtf8(row.TextView(ruleColumn));
    // After processing, a row that names a rule but is marked discarded matched without firing.
    const bool kept = !rowset.IsRowDiscarded(i);
    const bool fired = kept && !rule.empty();
    bool archived = kept;  // a row kept without a rule: its computer archives every row
    if (!rule.empty()) {
      // Syslog rows of one case may come from different computers, so each row's own is resolved
      // before its rule is looked up. The W3C server was already resolved in FillRows.
      std::u16string computer = c.w3c ? server : std::u16string(row.TextView(sourceColumn));
      if (!c.w3c) {
        std::u16string resolved = settings->ResolveComputerName(computer.c_str());
        if (!resolved.empty()) computer = resolved;
      }
      const RuleFacts facts = Facts(computer, kind, rule);
      // A marked row that did not fire was held back by its rule's threshold.
      archived = facts.archive && (fired || facts.keepsHeldRows);
      if (fired && facts.runCommand) {
        // Each suppressed firing uses up one count. With three firings and a count of 2, the first
        // two add nothing and the third adds one command. A rule without an entry starts at 0.
        int64_t& held = suppressed[rule];
        if (held > 0) {
          --held;  // a rule's commands are one text, so which firings were suppressed does not matter
        } else {
          const AlertTemplates* record = c.w3c ? nullptr : &syslogRecord;
          outcome.commands.push_back(
              ShownCommand(facts.command.program, FillArguments(facts.command, record, &row, &rowset)));
        }
      }
    }
    outcome.rules.push_back(rule);
    // The last row alone fills these values; with no rows they keep their defaults.
    if (i + 1 == rowset.GetRowCount()) {
      outcome.fired = fired;
      outcome.archived = archived;
      outcome.level = row.GetFieldInteger(rowset.GetColumnIndex(u"PC_ALERT_LEVEL"));
      for (int32_t col = 0; col < rowset.GetColumnCount(); ++col) {
        outcome.fields[ToUtf8(rowset.GetColumnName(col))] = FieldDisplay(rowset, row, col);
      }
    }
  }
  return outcome;
}

}  // namespace lp::tools
