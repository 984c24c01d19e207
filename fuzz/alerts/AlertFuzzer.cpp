// Template expansion and the alert XML over random templates, columns, field
// values, display values, users and groups.
//
// For every input the target checks:
//  - ExpandTemplate gives what the plain algorithm gives (one pass over the
//    template, "%" + upper-cased name of a column from index 2 + "%",
//    integers through the display values, date-times as a date or a time of
//    day, stopping at a date-time the engine rejects), and GetFieldDisplayValue what the lookup gives;
//  - the alert string of a random sequence of alerts is well-formed XML
//    (strictly: only characters XML 1.0 can carry, no raw carriage return)
//    made of alert elements with the pieces of their type, in order;
//  - an XML reader gets back each expanded text, users and groups exactly,
//    except for the characters XML cannot carry, which read as U+FFFD.
#include <fuzzer/FuzzedDataProvider.h>
#include <pugixml.hpp>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <exception>
#include <iterator>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwctype>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzRowset.h"
#include "alerts/AlertQueue.h"
#include "alerts/AlertXml.h"
#include "alerts/TemplateExpansion.h"
#include "evaluators/ComputerEvaluator.h"
#include "logicprocessor/Log.h"
#include "logicprocessor/RulesSettings.h"
#include "logicprocessor/common/Utf.h"
#include "matching/EventTime.h"

// The diagnostic log is kept in memory: every entry is formatted (the core
// escapes and formats messages that hold the fuzzed texts) and then dropped,
// so no file is written.
extern "C" {
int32_t OpenLog(int32_t* handle, const char16_t*, ...) {
  *handle = 1;
  return 1;
}
void SetLogLevel(int32_t, int32_t) {}
int32_t IsLogEntryKept(int32_t, int32_t) { return 1; }
void WriteLogEntry(int32_t, int32_t, int32_t, int32_t, int32_t, const char16_t* format, ...) {
  if (format == nullptr) __builtin_trap();
  volatile size_t length = std::char_traits<char16_t>::length(format);
  (void)length;
}
IGeneralSettings* CreateGeneralSettings();
}

namespace {

class LogSettings final : public IGeneralSettings {
 public:
  LogSettings() = default;
  void Release() override {}
  const char16_t* GetLogDirectory() override { return u"/nonexistent"; }
  bool IsDebugLogging() override { return true; }
  const char16_t* GetDatabaseUrl() override { return u""; }
  CommandLimits GetCommandLimits() override { return CommandLimits{0, 32, 256, 50}; }
  bool IsCommandErrorOutputLogged() override { return false; }
};

}  // namespace

extern "C" IGeneralSettings* CreateGeneralSettings() {
  static LogSettings settings;
  return &settings;
}

namespace {

using lp::AlertTemplates;
using lp::fuzz::FuzzField;
using lp::fuzz::FuzzRowset;

constexpr size_t kMaxInput = 16 * 1024;

// The row of the input being run, described when a check fails.
std::string currentRow;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  fprintf(stderr, "alert fuzzer: %s\n%s\nrow:\n%s", what, detail.c_str(), currentRow.c_str());
  std::abort();
}

std::string Describe(const std::vector<FuzzField>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    const FuzzField& f = fields[i];
    out += std::to_string(i) + " [" + lp::text::ToUtf8(f.name) + "] type " + std::to_string(f.type) + ": ";
    if (f.type == FieldTypeInteger) out += std::to_string(f.integer);
    if (f.type == FieldTypeText) out += lp::text::ToUtf8(f.text);
    if (f.type == FieldTypeDateTime) {
      out += std::to_string(f.stamp.year) + "-" + std::to_string(f.stamp.month) + "-" + std::to_string(f.stamp.day) +
             " " + std::to_string(f.stamp.hour) + ":" + std::to_string(f.stamp.minute) + ":" +
             std::to_string(f.stamp.second);
    }
    out += "\n";
  }
  return out;
}

// Column names that the engine's rows use, and some that test the edges of
// upper-casing and of the "DATE" test.
const char16_t* const kNames[] = {u"SOURCE_COMPUTER", u"DATE", u"TIME", u"MESSAGE", u"HOST_NAME",
                                  u"PRIORITY", u"date_received", u"Update", u"\u00e9t\u00e9",
                                  u"stra\u00dfe", u"A%B", u"", u"%", u"cs-uri-query", u"\u0131d"};

// A short text: widened bytes (placeholders, "]]>" and markup are likely) or
// raw UTF-16 code units (lone surrogates, U+FFFE and controls are likely).
std::u16string ConsumeText(FuzzedDataProvider& in, size_t maxUnits) {
  std::u16string text;
  const bool raw = in.ConsumeBool();
  const size_t length = in.ConsumeIntegralInRange<size_t>(0, maxUnits);
  for (size_t i = 0; i < length && in.remaining_bytes() > 0; ++i) {
    text.push_back(raw ? in.ConsumeIntegral<char16_t>() : static_cast<char16_t>(in.ConsumeIntegral<uint8_t>()));
  }
  return text;
}

std::u16string ConsumeName(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return kNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)];
  // A column name is a zero-terminated text: it ends at its first U+0000.
  std::u16string name = ConsumeText(in, 12);
  name.resize(std::u16string_view(name.c_str()).size());
  return name;
}

EventTimestamp ConsumeStamp(FuzzedDataProvider& in) {
  static const int16_t kYears[] = {1899, 1900, 1969, 1970, 2024, 2038, 9999, -1, 32767};
  EventTimestamp t{};
  t.year = in.ConsumeBool() ? kYears[in.ConsumeIntegralInRange<size_t>(0, std::size(kYears) - 1)]
                            : in.ConsumeIntegral<int16_t>();
  t.month = in.ConsumeIntegralInRange<uint16_t>(0, 13);
  t.day = in.ConsumeIntegralInRange<uint16_t>(0, 32);
  t.hour = in.ConsumeIntegralInRange<uint16_t>(0, 25);
  t.minute = in.ConsumeIntegralInRange<uint16_t>(0, 60);
  t.second = in.ConsumeIntegralInRange<uint16_t>(0, 61);
  t.fraction = in.ConsumeIntegral<uint32_t>();
  if (in.ConsumeBool()) t.month = in.ConsumeIntegral<uint16_t>();
  return t;
}

// Upper case of one code unit as the engine's placeholders use it.
char16_t Upper(char16_t c) {
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  const auto upper = static_cast<uint32_t>(std::towupper(static_cast<wint_t>(c)));
  return upper > 0xFFFF || (upper >= 0xD800 && upper <= 0xDFFF) ? c : static_cast<char16_t>(upper);
}

std::u16string Upper(std::u16string_view text) {
  std::u16string out;
  for (char16_t c : text) out.push_back(Upper(c));
  return out;
}

// A template: literal pieces, placeholders of the row's columns written in
// several ways, and the texts the XML writer treats apart.
std::u16string ConsumeTemplate(FuzzedDataProvider& in, const std::vector<FuzzField>& fields) {
  std::u16string text;
  const size_t pieces = in.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t p = 0; p < pieces && in.remaining_bytes() > 0; ++p) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0:
      case 1:
        if (!fields.empty()) {
          const FuzzField& f = fields[in.ConsumeIntegralInRange<size_t>(0, fields.size() - 1)];
          text += u'%';
          text += in.ConsumeIntegralInRange<int>(0, 3) == 0 ? f.name : Upper(f.name);
          text += u'%';
          break;
        }
        [[fallthrough]];
      case 2:
        text += ConsumeText(in, 16);
        break;
      case 3:
        text += u"]]>";
        break;
      case 4:
        text += in.ConsumeBool() ? u"\r\n" : u"\r";
        break;
      default:
        text += u'%';
        break;
    }
  }
  return text;
}

// The display text of `value` for the field `name`, looked up plainly.
std::u16string ReferenceDisplayValue(const AlertTemplates* record, std::u16string_view name, int32_t value) {
  if (record != nullptr) {
    const auto found = record->displayValues.find(Upper(name));
    if (found != record->displayValues.end() && value >= 0 &&
        static_cast<size_t>(value) < found->second.size() && !found->second[static_cast<size_t>(value)].empty()) {
      return found->second[static_cast<size_t>(value)];
    }
  }
  return lp::text::ToUtf16(std::to_string(value));
}

// The text of field `f`; false for a date-time the engine rejects.
bool ReferenceField(const AlertTemplates* record, const FuzzField& f, std::u16string_view upperName,
                    std::u16string& value) {
  if (f.type == FieldTypeInteger) {
    value = ReferenceDisplayValue(record, f.name, f.integer);
  } else if (f.type == FieldTypeDateTime) {
    int64_t time = 0;
    try {
      time = lp::MakeLocalTime(f.stamp.year, f.stamp.month, f.stamp.day, f.stamp.hour, f.stamp.minute,
                               f.stamp.second);
    } catch (const std::exception&) {
      return false;
    }
    const bool isDate = upperName.find(u"DATE") != std::u16string_view::npos;
    value = lp::FormatLocalTime(time, isDate ? lp::kDatePattern : lp::kTimePattern);
  } else if (f.type == FieldTypeText) {
    value = f.text;
  } else {
    value.clear();
  }
  return true;
}

// Template expansion as the plain algorithm states it: left to right over the
// template, each "%" + upper-cased name of a column from index 2 + "%" replaced
// by the first such column's text, inserted texts never read again, stopping
// at a date-time the engine rejects (it and the rest stay as written).
std::u16string ReferenceExpand(const AlertTemplates* record, std::u16string text, FuzzRowset& rowset) {
  const auto& fields = rowset.fields();
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != u'%') {
      out.push_back(text[i++]);
      continue;
    }
    const size_t close = text.find(u'%', i + 1);
    const std::u16string name = close == std::u16string::npos ? u"" : text.substr(i + 1, close - i - 1);
    const FuzzField* column = nullptr;
    for (size_t c = 2; c < fields.size() && !name.empty() && column == nullptr; ++c) {
      if (Upper(fields[c].name) == name) column = &fields[c];
    }
    if (column == nullptr) {
      out.push_back(text[i++]);
      continue;
    }
    std::u16string value;
    if (!ReferenceField(record, *column, name, value)) return out + text.substr(i);
    out += value;
    i = close + 1;
  }
  return out;
}

// What an XML reader gets back for `text`: the characters XML 1.0 cannot
// carry read as U+FFFD.
std::string ReadBack(std::u16string_view text) {
  std::u16string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    const bool high = c >= 0xD800 && c <= 0xDBFF;
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      out.push_back(c);
      out.push_back(text[++i]);
    } else if ((c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') || (c >= 0xD800 && c <= 0xDFFF) ||
               c == 0xFFFE || c == 0xFFFF) {
      out.push_back(u'\uFFFD');
    } else {
      out.push_back(c);
    }
  }
  return lp::text::ToUtf8(out);
}

// Every character a well-formed XML 1.0 document may hold, and no raw
// carriage return (a reader would turn it into a line feed).
void CheckCharacters(std::u16string_view xml) {
  for (size_t i = 0; i < xml.size(); ++i) {
    const char16_t c = xml[i];
    bool bad = (c < 0x20 && c != u'\t' && c != u'\n') || c == 0xFFFE || c == 0xFFFF || (c >= 0xDC00 && c <= 0xDFFF);
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < xml.size() && xml[i + 1] >= 0xDC00 && xml[i + 1] <= 0xDFFF) {
        ++i;
      } else {
        bad = true;
      }
    }
    if (bad) Fail("a character XML cannot carry", lp::text::ToUtf8(xml));
  }
}

std::string TextOf(pugi::xml_node element, const std::string& whole) {
  std::string text;
  for (pugi::xml_node part : element.children()) {
    if (part.type() != pugi::node_cdata && part.type() != pugi::node_pcdata) Fail("markup inside a text", whole);
    text += part.value();
  }
  return text;
}

struct Expected {
  lp::AlertType type;
  std::string subject;
  std::string body;
  std::string users;
  std::string groups;
};

void CheckAlertString(std::u16string_view alerts, const std::vector<Expected>& expected, bool html) {
  CheckCharacters(alerts);
  const std::string utf8 = lp::text::ToUtf8(alerts);
  pugi::xml_document doc;
  const auto result = doc.load_buffer(utf8.data(), utf8.size(),
                                      pugi::parse_default | pugi::parse_fragment | pugi::parse_ws_pcdata,
                                      pugi::encoding_utf8);
  if (!result) Fail(result.description(), utf8);
  size_t n = 0;
  for (pugi::xml_node alert : doc.children()) {
    if (n == expected.size() || alert.type() != pugi::node_element || std::string(alert.name()) != "alert") {
      Fail("not the alerts queued", utf8);
    }
    const Expected& e = expected[n++];
    const char* type = e.type == lp::AlertTypeEmail ? "email" : e.type == lp::AlertTypeSms ? "sms" : "network";
    if (std::string(alert.attribute("type").value()) != type || alert.first_attribute().next_attribute()) {
      Fail("wrong type attribute", utf8);
    }
    std::vector<std::pair<std::string, std::string>> pieces;
    if (e.type == lp::AlertTypeEmail) {
      pieces.emplace_back("message_subject", e.subject);
      pieces.emplace_back("send_html_email", html ? "true" : "false");
    }
    pieces.emplace_back("body", e.body);
    pieces.emplace_back("users", e.users);
    pieces.emplace_back("groups", e.groups);
    pugi::xml_node child = alert.first_child();
    for (const auto& [name, text] : pieces) {
      if (!child || child.type() != pugi::node_element || name != child.name()) Fail("pieces out of order", utf8);
      if (TextOf(child, utf8) != text) {
        Fail(("reads back differently: " + name + "\nexpected: " + text + "\nread: " + TextOf(child, utf8)).c_str(),
             utf8);
      }
      child = child.next_sibling();
    }
    if (child) Fail("more than the pieces", utf8);
  }
  if (n != expected.size()) Fail("fewer alerts than queued", utf8);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with summer time, given by rule (no zone file needed): local
  // times that do not exist or exist twice reach the conversion.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return -1;
  FuzzedDataProvider in(data, size);

  std::vector<FuzzField> fields(in.ConsumeIntegralInRange<size_t>(0, 9));
  for (FuzzField& f : fields) {
    f.name = ConsumeName(in);
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
      case 0:
      case 1:
        f.type = FieldTypeInteger;
        f.integer = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(-2, 8) : in.ConsumeIntegral<int32_t>();
        break;
      case 2:
      case 3:
        f.type = FieldTypeDateTime;
        f.stamp = ConsumeStamp(in);
        break;
      case 4:
        f.type = in.ConsumeIntegral<int32_t>();  // unsupported unless it hits 1, 5 or 6
        if (f.type == FieldTypeText) f.text = ConsumeText(in, 8);
        if (f.type == FieldTypeDateTime) f.stamp = ConsumeStamp(in);
        break;
      default:
        f.type = FieldTypeText;
        f.text = ConsumeText(in, 48);
        break;
    }
  }

  currentRow = Describe(fields);

  AlertTemplates templates;
  templates.sendHtmlEmail = in.ConsumeBool();
  const size_t displayCount = in.ConsumeIntegralInRange<size_t>(0, 4);
  for (size_t d = 0; d < displayCount; ++d) {
    std::u16string name = fields.empty() || in.ConsumeBool() ? ConsumeName(in)
                                                             : fields[in.ConsumeIntegralInRange<size_t>(0, fields.size() - 1)].name;
    if (in.ConsumeBool()) name = Upper(name);
    auto& texts = templates.displayValues[name];
    const size_t index = in.ConsumeIntegralInRange<size_t>(0, 9);
    if (texts.size() <= index) texts.resize(index + 1);
    texts[index] = ConsumeText(in, 12);
  }
  templates.emailSubject = ConsumeTemplate(in, fields);
  templates.emailMessage = ConsumeTemplate(in, fields);
  templates.smsMessage = ConsumeTemplate(in, fields);
  templates.networkMessage = ConsumeTemplate(in, fields);
  const bool noTemplates = in.ConsumeIntegralInRange<int>(0, 7) == 0;
  const AlertTemplates* record = noTemplates ? nullptr : &templates;

  FuzzRowset rowset(fields);
  EventRow* row = rowset.row();

  // The display values, for every integer field.
  for (const FuzzField& f : fields) {
    if (f.type != FieldTypeInteger) continue;
    if (lp::GetFieldDisplayValue(record, f.name, f.integer) != ReferenceDisplayValue(record, f.name, f.integer)) {
      Fail("display value", lp::text::ToUtf8(f.name));
    }
  }

  // Expansion of each template, against the plain algorithm.
  const AlertTemplates& source = record != nullptr ? *record : AlertTemplates{};
  const std::u16string expandedSubject = lp::ExpandTemplate(record, source.emailSubject, row, &rowset);
  const std::u16string expandedEmail = lp::ExpandTemplate(record, source.emailMessage, row, &rowset);
  const std::u16string expandedSms = lp::ExpandTemplate(record, source.smsMessage, row, &rowset);
  const std::u16string expandedNetwork = lp::ExpandTemplate(record, source.networkMessage, row, &rowset);
  const std::pair<const std::u16string*, const std::u16string*> checks[] = {
      {&source.emailSubject, &expandedSubject},
      {&source.emailMessage, &expandedEmail},
      {&source.smsMessage, &expandedSms},
      {&source.networkMessage, &expandedNetwork}};
  for (const auto& [tmpl, expanded] : checks) {
    const std::u16string reference = ReferenceExpand(record, *tmpl, rowset);
    if (*expanded != reference) {
      Fail("expansion", "template: " + lp::text::ToUtf8(*tmpl) + "\nexpanded: " + lp::text::ToUtf8(*expanded) +
                            "\nreference: " + lp::text::ToUtf8(reference));
    }
  }
  if (lp::ExpandTemplate(record, source.smsMessage, nullptr, &rowset) != source.smsMessage ||
      lp::ExpandTemplate(record, source.smsMessage, row, nullptr) != source.smsMessage) {
    Fail("a null row or rowset changed the template", lp::text::ToUtf8(source.smsMessage));
  }

  // A random sequence of alerts through a computer's queue and the alert
  // string collected from it.
  lp::AlertQueue queue(noTemplates ? nullptr : &templates);
  std::vector<Expected> expected;
  const size_t alertCount = in.ConsumeIntegralInRange<size_t>(0, 4);
  for (size_t a = 0; a < alertCount; ++a) {
    const auto type = static_cast<lp::AlertType>(in.ConsumeIntegralInRange<int>(1, 3));
    const std::u16string users = ConsumeText(in, 16);
    const std::u16string groups = ConsumeText(in, 16);
    queue.Add(type, users, groups, &rowset, row);
    const std::u16string& body = type == lp::AlertTypeEmail ? expandedEmail
                                 : type == lp::AlertTypeSms ? expandedSms
                                                            : expandedNetwork;
    expected.push_back({type, ReadBack(expandedSubject), ReadBack(body), ReadBack(users), ReadBack(groups)});
  }
  lp::AlertQueue* const queues[] = {&queue};
  std::u16string alerts;
  lp::CollectAlerts(queues, alerts);
  CheckAlertString(alerts, expected, source.sendHtmlEmail);
  std::u16string again;
  lp::CollectAlerts(queues, again);
  if (!again.empty()) Fail("alerts handed out twice", "");
  return 0;
}
