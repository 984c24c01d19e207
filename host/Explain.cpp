// `logicprocessor explain`: how one line goes through the rules of its
// computer. The host's own reading of the settings shows each rule's schedule
// and filter verdict; then the engine itself runs the line in a dry run
// (nothing stored, no command launched) and its marks and alert XML are shown.
#include <algorithm>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>

#include "Commands.h"
#include "TerminalText.h"
#include "DryRun.h"
#include "Engine.h"
#include "ExplainRules.h"
#include "Pipeline.h"
#include "tools/RowText.h"
#include "logicprocessor/Filter.h"
#include "logicprocessor/RulesSettings.h"
#include "logicprocessor/common/Released.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/rowset/Columns.h"
#include "logicprocessor/settings/Schedule.h"

namespace lp::host {
namespace {

constexpr const char* kDefaultW3cFields =
    "date time s-ip cs-method cs-uri-stem cs-uri-query s-port cs-username c-ip cs(User-Agent) "
    "cs(Referer) sc-status sc-substatus sc-win32-status time-taken";

std::string U8(const char16_t* text) { return text == nullptr ? std::string() : lp::text::ToUtf8(text); }

// Day number 0 (Monday) to 6 of a local date.
int DayNumber(const EventTimestamp& s) {
  std::tm tm{};
  tm.tm_year = s.year - 1900;
  tm.tm_mon = s.month - 1;
  tm.tm_mday = s.day;
  tm.tm_hour = s.hour;
  tm.tm_isdst = -1;
  std::mktime(&tm);
  return (tm.tm_wday + 6) % 7;
}

// Whether the weekly schedule sets `hour` (0-23) of day `day`, decoded by
// the settings component that wrote it.
bool ScheduleSets(const std::string& notString, int day, int hour) {
  std::string error;
  const std::optional<lp::settings::WeekMasks> masks = lp::settings::ParseNotString(notString, error);
  return masks && (((*masks)[static_cast<size_t>(day)] >> hour) & 1u) != 0;
}

const char* const kDayNames[7] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

class FilterDefinitionView final : public IFilterDefinition {
 public:
  explicit FilterDefinitionView(IFilterDefinition* inner) : inner(inner) {}
  const char16_t* GetExpression() override { return inner->GetExpression(); }

 private:
  IFilterDefinition* inner;
};

// The line as the pipeline reads it, kept to feed it again.
struct ExplainLine {
  bool syslogKind = true;
  PipelineOptions options;
  EventTimestamp now{};
  SyslogRecord syslogRecord;
  W3cRecord w3cRecord;
  std::u16string server;  // W3C: the processor's name
};

// Parses the line into the rowset's first row and shows how it was read;
// false (the reason told) when it is not an entry.
bool ReadLine(const ExplainArguments& args, LocalClock& clock, lp::rowset::Rowset& rowset, ExplainLine& line,
              TerminalStream& out) {
  line.options.defaultSource = lp::text::ToUtf16(args.computer.empty() ? LocalHostName() : args.computer);
  line.now = clock.Now();
  if (line.syslogKind) {
    SyslogParser parser(clock);
    parser.Parse(args.line, line.syslogRecord);
    FillSyslogRow(rowset, line.syslogRecord, {}, line.now, line.options);
    static const char* const kFormats[] = {"not parsed (the whole line is the message)", "RFC 3164", "RFC 5424"};
    out << "parsed as: syslog, " << kFormats[static_cast<int>(line.syslogRecord.format)] << "\n";
    return true;
  }
  std::string fields;
  for (const std::string& f : args.fields) fields += (fields.empty() ? "" : " ") + f;
  if (fields.empty()) fields = kDefaultW3cFields;
  W3cParser parser(clock);
  parser.Parse("#Fields: " + fields, line.w3cRecord);
  if (parser.Parse(args.line, line.w3cRecord) != W3cParser::LineKind::Entry) {
    std::cerr << "logicprocessor explain: the line is a directive or blank, not an entry\n";
    return false;
  }
  line.server = !args.computer.empty() ? lp::text::ToUtf16(args.computer)
                                       : lp::text::ToUtf16(line.w3cRecord.Text(W3cText::ComputerName));
  if (line.server.empty()) line.server = u"w3c";
  FillW3cRow(rowset, line.w3cRecord, line.server, line.now);
  out << "parsed as: W3C entry with the fields " << fields << ", "
      << (line.w3cRecord.parsed ? "all values in place" : "NOT parsed (the values do not match the fields)")
      << "\n";
  return true;
}

// What the settings say of the row's computer.
struct ComputerView {
  std::u16string name;
  bool enabled = false;
  bool accepted = false;
  bool archiveAll = false;
  bool inSchedule = false;
};

ComputerView ShowComputer(IRulesSettings& settings, lp::rowset::Rowset& rowset, ExplainLine& line, int32_t kind,
                          TerminalStream& out) {
  lp::rowset::Row& row = rowset.MutableRow(0);
  const std::u16string source =
      line.syslogKind ? std::u16string(row.TextView(rowset.GetColumnIndex(u"SOURCE_COMPUTER"))) : line.server;
  ComputerView view;
  view.name = settings.ResolveComputerName(source.c_str());
  if (view.name.empty()) view.name = source;
  if (!line.syslogKind) line.server = view.name;
  out << "computer: " << U8(view.name.c_str()) << " (source \"" << U8(source.c_str()) << "\")\n";
  view.enabled = settings.IsComputerEnabled(view.name.c_str());
  view.accepted = settings.IsAccepted(view.name.c_str(), kind);
  view.archiveAll = settings.GetArchiveAll(view.name.c_str(), kind);
  const std::string notString = U8(settings.GetNotString(view.name.c_str()));
  const EventTimestamp when = row.GetFieldTimestampByName(u"TIME");
  const int day = DayNumber(when);
  view.inSchedule = ScheduleSets(notString, day, when.hour);
  out << "  enabled: " << (view.enabled ? "yes" : "no") << ", accepts " << (line.syslogKind ? "syslog" : "W3C")
      << ": " << (view.accepted ? "yes" : "no") << ", archive all: " << (view.archiveAll ? "yes" : "no") << "\n";
  char hours[32];
  std::snprintf(hours, sizeof hours, "%02u:00-%02u:59", when.hour, when.hour);
  out << "  the row's time: " << kDayNames[day] << " " << hours << ", "
      << (view.inSchedule ? "inside" : "outside") << " the computer's weekly schedule\n";
  if (!view.enabled || !view.accepted) {
    out << "verdict: every row of this computer is discarded; no rule is tried\n";
  } else if (view.archiveAll) {
    out << "verdict: every row of this computer is archived without trying rules\n";
  }
  return view;
}

// Tries one rule on the row as the engine would and shows each step; true
// when it matches.
bool ShowRule(RuleDefinition& rule, lp::rowset::Row& row, bool inSchedule, TerminalStream& out) {
  const int32_t mode = rule.GetNotMode();
  if (mode == kNotModeInSchedule || mode == kNotModeOutsideSchedule) {
    const bool inside = mode == kNotModeInSchedule;
    const bool tried = inside ? inSchedule : !inSchedule;
    out << ": schedule " << (inside ? "inside" : "outside") << " hours -> " << (tried ? "tried" : "not tried");
    if (!tried) {
      out << "\n";
      return false;
    }
  } else {
    out << ": schedule ignored";
  }
  IFilterDefinition* definition = rule.GetFilterDefinition();
  std::string expression = definition != nullptr ? U8(definition->GetExpression()) : "";
  for (char& c : expression) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';  // one line per rule
  }
  bool passes = false;
  try {
    FilterDefinitionView view(definition);
    Released<IFilter> filter(CreateFilterFromFilterDefinition(&view));
    passes = filter->Evaluate(&row) > 0;
  } catch (const std::exception& error) {
    out << "; filter failed: " << error.what() << "\n";
    return false;
  }
  out << "; filter " << (expression.empty() ? "(none, every row)" : "\"" + expression + "\"") << " -> "
      << (passes ? "passes" : "does not pass") << "\n";
  if (!passes && definition != nullptr) ExplainFilterFailure(*definition, row, out);
  return passes;
}

// The actions of the matching rule; the number of times the dry run feeds
// the line so that a threshold lets the rule fire.
int32_t ShowMatch(RuleDefinition& rule, lp::rowset::Rowset& rowset, lp::rowset::Row& row, TerminalStream& out) {
  const int32_t repeat = ExplainThreshold(rule, rowset, row, out);
  if (rule.HasActions() != 0 && rule.GetActions() != nullptr) {
    RuleActions* a = rule.GetActions();
    out << "     actions: archive " << (a->GetArchive() ? "yes" : "no");
    if (a->GetEmailAlert()) out << ", e-mail";
    if (a->GetSmsAlert()) out << ", SMS";
    if (a->GetNetworkAlert()) out << ", network message";
    if (a->GetRunCommand()) out << ", command \"" << U8(a->GetCommandLine()) << "\" (not run by explain)";
    out << "\n";
  }
  return repeat;
}

// The rules of the computer in order, until one matches; the number of
// times the dry run feeds the line.
int32_t ShowRules(RuleList& rules, const ComputerView& computer, lp::rowset::Rowset& rowset, lp::rowset::Row& row,
                  TerminalStream& out) {
  out << "rules of " << U8(computer.name.c_str()) << " (" << rules.GetCount() << "), in order:\n";
  int matched = -1;
  int32_t repeat = 1;
  for (uint32_t i = 0; i < rules.GetCount(); ++i) {
    RuleDefinition* rule = rules.GetRule(i);
    out << "  " << (i + 1) << ". " << U8(rule->GetName()) << " (level " << rule->GetAlertLevel() << ")";
    if (matched >= 0) {
      out << ": not tried, an earlier rule matched\n";
      continue;
    }
    if (!ShowRule(*rule, row, computer.inSchedule, out)) continue;
    matched = static_cast<int>(i);
    repeat = ShowMatch(*rule, rowset, row, out);
  }
  out << (matched >= 0 ? "matching rule: " + U8(rules.GetRule(static_cast<uint32_t>(matched))->GetName())
                       : std::string("matching rule: none; the row is discarded"))
      << "\n";
  return repeat;
}

// The engine's own verdict on the line, fed `repeat` times, in a dry run.
void ShowEngine(lp::rowset::Rowset& rowset, const ExplainLine& line, int32_t repeat, TerminalStream& out) {
  for (int32_t i = 1; i < repeat; ++i) {
    if (line.syslogKind) {
      FillSyslogRow(rowset, line.syslogRecord, {}, line.now, line.options);
    } else {
      FillW3cRow(rowset, line.w3cRecord, line.server, line.now);
    }
  }
  Engine engine(DefaultTemplates());
  const int32_t id = line.syslogKind ? engine.SyslogProcessor() : engine.W3cProcessor(line.server);
  const std::string alerts = engine.Process(id, rowset);
  const int32_t last = rowset.GetRowCount() - 1;
  lp::rowset::Row& marked = rowset.MutableRow(last);
  const std::string ruleName = lp::text::ToUtf8(marked.TextView(rowset.GetColumnIndex(u"RULE_NAME")));
  const int32_t level = marked.GetFieldInteger(rowset.GetColumnIndex(u"PC_ALERT_LEVEL"));
  const bool kept = !rowset.IsRowDiscarded(last);
  out << "engine (dry run: nothing stored, no command run): RULE_NAME \"" << ruleName << "\", PC_ALERT_LEVEL "
      << level << ", row " << (kept ? "archived" : "discarded") << "\n";
  out << "alert XML:\n" << (alerts.empty() ? "(none)" : alerts) << "\n";
}

}  // namespace

int RunExplain(const ExplainArguments& args) {
  if (!LoadConfigurationOrReport(args.config)) return 2;
  SetDryRun(true);
  LocalClock clock;
  ExplainLine line;
  line.syslogKind = args.kind != InputKind::W3c;
  const int32_t kind = line.syslogKind ? kProcessorKindSyslog : kProcessorKindW3c;
  lp::rowset::Rowset rowset(RowsetColumns(kind));
  // Every text of the line, the configuration and the alerts is shown
  // with its control characters escaped.
  TerminalStream out(std::cout);
  out << "line: " << args.line << "\n";
  if (!ReadLine(args, clock, rowset, line, out)) return 2;
  lp::rowset::Row& row = rowset.MutableRow(0);
  out << "fields:\n";
  for (int32_t c = 0; c < rowset.GetColumnCount(); ++c) {
    out << "  " << std::left << std::setw(16) << U8(rowset.GetColumnName(c)) << " "
        << lp::tools::FieldDisplay(rowset, row, c) << "\n";
  }

  int32_t repeat = 1;
  {
    Released<IRulesSettings> settings(CreateComponentRulesSettings());
    const ComputerView computer = ShowComputer(*settings, rowset, line, kind, out);
    const bool rulesTried = computer.enabled && computer.accepted && !computer.archiveAll;
    if (rulesTried) ExplainExtractors(*settings, computer.name, kind, rowset, row, out);
    Released<RuleList> rules(settings->GetRules(computer.name.c_str(), kind));
    if (rulesTried && rules != nullptr) repeat = ShowRules(*rules, computer, rowset, row, out);
  }
  ShowEngine(rowset, line, repeat, out);
  return 0;
}

}  // namespace lp::host
