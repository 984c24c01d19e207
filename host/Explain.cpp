// `logicprocessor explain`: how one line goes through the rules of its
// computer. The host's own reading of the settings shows each rule's schedule
// and filter verdict; then the engine itself runs the line in a dry run
// (nothing stored, no command launched) and its marks and alert XML are shown.
#include <algorithm>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "Commands.h"
#include "TerminalText.h"
#include "DryRun.h"
#include "Engine.h"
#include "Pipeline.h"
#include "logicprocessor/Filter.h"
#include "logicprocessor/RulesSettings.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/rowset/Columns.h"

namespace lp::host {
namespace {

constexpr const char* kDefaultW3cFields =
    "date time s-ip cs-method cs-uri-stem cs-uri-query s-port cs-username c-ip cs(User-Agent) "
    "cs(Referer) sc-status sc-substatus sc-win32-status time-taken";

std::string U8(const char16_t* text) { return text == nullptr ? std::string() : lp::text::ToUtf8(text); }

std::string FormatStamp(const EventTimestamp& s) {
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u", s.year, s.month, s.day, s.hour,
                s.minute, s.second);
  return text;
}

std::string FieldText(lp::rowset::Rowset& rowset, lp::rowset::Row& row, int32_t column) {
  switch (rowset.GetColumnType(column)) {
    case FieldTypeInteger: return std::to_string(row.GetFieldInteger(column));
    case FieldTypeDateTime: return FormatStamp(row.GetFieldTimestamp(column));
    default: return lp::text::ToUtf8(row.TextView(column));
  }
}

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

// Whether the weekly schedule sets `hour` (0-23) of day `day`, read as the engine reads it.
bool ScheduleSets(const std::string& notString, int day, int hour) {
  std::vector<std::string> days;
  std::string rest = notString;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    if (comma == std::string::npos) {
      days.push_back(rest);
      break;
    }
    days.push_back(rest.substr(0, comma));
    rest.erase(0, comma + 1);
  }
  if (days.size() < 7) return false;
  uint32_t mask = 0;
  static const std::string kDigits = "0123456789abcdef";
  const std::string& d = days[static_cast<size_t>(day)];
  for (size_t i = 0; i < d.size(); ++i) {
    size_t v = kDigits.find(d[i]);
    mask += v == std::string::npos ? static_cast<uint32_t>(-1) : static_cast<uint32_t>(v);
    if (i + 1 < d.size()) mask <<= 4;
  }
  return ((mask >> (hour % 32)) & 1u) != 0;
}

const char* const kDayNames[7] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

class FilterDefinitionView final : public IFilterDefinition {
 public:
  explicit FilterDefinitionView(IFilterDefinition* inner) : inner(inner) {}
  const char16_t* GetExpression() override { return inner->GetExpression(); }

 private:
  IFilterDefinition* inner;
};

}  // namespace

int RunExplain(const ExplainArguments& args) {
  if (!LoadConfigurationOrReport(args.config)) return 2;
  SetDryRun(true);
  LocalClock clock;
  const bool syslogKind = args.kind != InputKind::W3c;
  const int32_t kind = syslogKind ? kProcessorKindSyslog : kProcessorKindW3c;
  lp::rowset::Rowset rowset(syslogKind ? lp::rowset::SyslogColumns() : lp::rowset::W3cColumns());
  // Every text of the line, the configuration and the alerts is shown
  // with its control characters escaped.
  TerminalStream out(std::cout);
  out << "line: " << args.line << "\n";

  PipelineOptions options;
  options.defaultSource = lp::text::ToUtf16(args.computer.empty() ? LocalHostName() : args.computer);
  std::u16string server;
  const EventTimestamp now = clock.Now();
  SyslogParser syslogParser(clock);
  SyslogRecord syslogRecord;
  W3cParser w3cParser(clock);
  W3cRecord w3cRecord;
  if (syslogKind) {
    syslogParser.Parse(args.line, syslogRecord);
    FillSyslogRow(rowset, syslogRecord, {}, now, options);
    static const char* const kFormats[] = {"not parsed (the whole line is the message)", "RFC 3164", "RFC 5424"};
    out << "parsed as: syslog, " << kFormats[static_cast<int>(syslogRecord.format)] << "\n";
  } else {
    std::string fields;
    for (const std::string& f : args.fields) fields += (fields.empty() ? "" : " ") + f;
    if (fields.empty()) fields = kDefaultW3cFields;
    w3cParser.Parse("#Fields: " + fields, w3cRecord);
    if (w3cParser.Parse(args.line, w3cRecord) != W3cParser::LineKind::Entry) {
      std::cerr << "logicprocessor explain: the line is a directive or blank, not an entry\n";
      return 2;
    }
    server = !args.computer.empty() ? lp::text::ToUtf16(args.computer)
                                    : lp::text::ToUtf16(w3cRecord.Text(W3cText::ComputerName));
    if (server.empty()) server = u"w3c";
    FillW3cRow(rowset, w3cRecord, server, now);
    out << "parsed as: W3C entry with the fields " << fields << ", "
        << (w3cRecord.parsed ? "all values in place" : "NOT parsed (the values do not match the fields)") << "\n";
  }
  lp::rowset::Row& row = rowset.MutableRow(0);
  out << "fields:\n";
  for (int32_t c = 0; c < rowset.GetColumnCount(); ++c) {
    out << "  " << std::left << std::setw(16) << U8(rowset.GetColumnName(c)) << " "
        << FieldText(rowset, row, c) << "\n";
  }

  IRulesSettings* settings = CreateComponentRulesSettings();
  const std::u16string source = syslogKind ? std::u16string(row.TextView(rowset.GetColumnIndex(u"SOURCE_COMPUTER"))) : server;
  std::u16string computer = settings->ResolveComputerName(source.c_str());
  if (computer.empty()) computer = source;
  if (!syslogKind) server = computer;
  out << "computer: " << U8(computer.c_str()) << " (source \"" << U8(source.c_str()) << "\")\n";
  const bool enabled = settings->IsComputerEnabled(computer.c_str());
  const bool accepted = settings->IsAccepted(computer.c_str(), kind);
  const bool archiveAll = settings->GetArchiveAll(computer.c_str(), kind);
  const std::string notString = U8(settings->GetNotString(computer.c_str()));
  const EventTimestamp when = row.GetFieldTimestampByName(u"TIME");
  const int day = DayNumber(when);
  const bool inSchedule = ScheduleSets(notString, day, when.hour);
  out << "  enabled: " << (enabled ? "yes" : "no") << ", accepts " << (syslogKind ? "syslog" : "W3C")
      << ": " << (accepted ? "yes" : "no") << ", archive all: " << (archiveAll ? "yes" : "no") << "\n";
  char hours[32];
  std::snprintf(hours, sizeof hours, "%02u:00-%02u:59", when.hour, when.hour);
  out << "  the row's time: " << kDayNames[day] << " " << hours << ", "
      << (inSchedule ? "inside" : "outside") << " the computer's weekly schedule\n";
  if (!enabled || !accepted) {
    out << "verdict: every row of this computer is discarded; no rule is tried\n";
  } else if (archiveAll) {
    out << "verdict: every row of this computer is archived without trying rules\n";
  }

  int matched = -1;
  int32_t repeat = 1;
  RuleList* rules = settings->GetRules(computer.c_str(), kind);
  if (enabled && accepted && !archiveAll && rules != nullptr) {
    out << "rules of " << U8(computer.c_str()) << " (" << rules->GetCount() << "), in order:\n";
    for (uint32_t i = 0; i < rules->GetCount(); ++i) {
      RuleDefinition* rule = rules->GetRule(i);
      out << "  " << (i + 1) << ". " << U8(rule->GetName()) << " (level " << rule->GetAlertLevel() << ")";
      if (matched >= 0) {
        out << ": not tried, an earlier rule matched\n";
        continue;
      }
      const int32_t mode = rule->GetNotMode();
      if (mode == 1 || mode == 2) {
        const bool tried = mode == 1 ? inSchedule : !inSchedule;
        out << ": schedule " << (mode == 1 ? "inside" : "outside") << " hours -> "
            << (tried ? "tried" : "not tried");
        if (!tried) {
          out << "\n";
          continue;
        }
      } else {
        out << ": schedule ignored";
      }
      IFilterDefinition* definition = rule->GetFilterDefinition();
      std::string expression = definition != nullptr ? U8(definition->GetExpression()) : "";
      for (char& c : expression) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';  // one line per rule
      }
      bool passes = false;
      try {
        FilterDefinitionView view(definition);
        IFilter* filter = CreateFilterFromFilterDefinition(&view);
        passes = filter->Evaluate(&row) > 0;
        filter->Release();
      } catch (const std::exception& error) {
        out << "; filter failed: " << error.what() << "\n";
        continue;
      }
      out << "; filter " << (expression.empty() ? "(none, every row)" : "\"" + expression + "\"") << " -> "
          << (passes ? "passes" : "does not pass") << "\n";
      if (!passes) continue;
      matched = static_cast<int>(i);
      if (rule->IsThresholdEnabled()) {
        repeat = std::max(1, rule->GetThresholdCount());
        out << "     threshold: " << rule->GetThresholdCount() << " rows within " << rule->GetThresholdInterval()
            << " s; the dry run below feeds the line " << repeat << " times so the rule fires\n";
      }
      if (rule->HasActions() != 0 && rule->GetActions() != nullptr) {
        RuleActions* a = rule->GetActions();
        out << "     actions: archive " << (a->GetArchive() ? "yes" : "no");
        if (a->GetEmailAlert()) out << ", e-mail";
        if (a->GetSmsAlert()) out << ", SMS";
        if (a->GetNetworkAlert()) out << ", network message";
        if (a->GetRunCommand()) out << ", command \"" << U8(a->GetCommandLine()) << "\" (not run by explain)";
        out << "\n";
      }
    }
    out << (matched >= 0 ? "matching rule: " + U8(rules->GetRule(static_cast<uint32_t>(matched))->GetName())
                         : std::string("matching rule: none; the row is discarded"))
        << "\n";
  }
  if (rules != nullptr) rules->Release();
  settings->Release();

  // The engine's own verdict.
  for (int32_t i = 1; i < repeat; ++i) {
    if (syslogKind) {
      FillSyslogRow(rowset, syslogRecord, {}, now, options);
    } else {
      FillW3cRow(rowset, w3cRecord, server, now);
    }
  }
  std::string alerts;
  std::string ruleName;
  int32_t level = 0;
  bool kept = false;
  {
    Engine engine(DefaultTemplates());
    const int32_t id = syslogKind ? engine.SyslogProcessor() : engine.W3cProcessor(server);
    alerts = engine.Process(id, rowset);
    const int32_t last = rowset.GetRowCount() - 1;
    lp::rowset::Row& marked = rowset.MutableRow(last);
    ruleName = lp::text::ToUtf8(marked.TextView(rowset.GetColumnIndex(u"RULE_NAME")));
    level = marked.GetFieldInteger(rowset.GetColumnIndex(u"PC_ALERT_LEVEL"));
    kept = !rowset.IsRowDiscarded(last);
  }
  out << "engine (dry run: nothing stored, no command run): RULE_NAME \"" << ruleName << "\", PC_ALERT_LEVEL "
      << level << ", row " << (kept ? "archived" : "discarded") << "\n";
  out << "alert XML:\n" << (alerts.empty() ? "(none)" : alerts) << "\n";
  return 0;
}

}  // namespace lp::host
