#include "alerts/AlertXml.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "alerts/TemplateExpansion.h"
#include "log/Log.h"

namespace lp {

namespace {

constexpr char16_t kReplacement = u'\uFFFD';

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// What one code unit needs when written as XML text.
enum class Unit { Plain, Pair, Invalid, CarriageReturn, Special };

// Classifies text[i]; `special` tells which plain characters the caller
// writes in a form of its own. A surrogate pair counts as one Pair.
template <class IsSpecial>
Unit Classify(std::u16string_view text, size_t i, IsSpecial special) {
  const char16_t c = text[i];
  // Of the characters below 0x20, XML 1.0 allows only tab, line feed and carriage return.
  if (c < 0x20) {
    if (c == u'\r') return Unit::CarriageReturn;
    return (c == u'\t' || c == u'\n') ? Unit::Plain : Unit::Invalid;
  }
  // `special` is consulted only for units from 0x20 up to 0xD7FF, so a predicate never sees
  // control characters or surrogates.
  if (c < 0xD800) return special(text, i) ? Unit::Special : Unit::Plain;
  if (IsHighSurrogate(c)) {
    // D83D followed by DE00 is a Pair; D83D at the end of the text, or before anything but a low
    // surrogate, is Invalid and costs one unit.
    return (i + 1 < text.size() && IsLowSurrogate(text[i + 1])) ? Unit::Pair : Unit::Invalid;
  }
  if (IsLowSurrogate(c) || c == 0xFFFE || c == 0xFFFF) return Unit::Invalid;
  return Unit::Plain;
}

// Writes `text`, copying runs of plain characters whole and handing the rest
// to `writeSpecial` (for Special and CarriageReturn units, which returns how
// many units it consumed).
template <class IsSpecial, class WriteSpecial>
void AppendXml(std::u16string& out, std::u16string_view text, IsSpecial special,
               WriteSpecial writeSpecial) {
  // Everything before `runStart` is already written; the units from there to `i` are valid and
  // still wait to be copied. With IsMarkup, "a<b" stops at index 1, copies "a", writes the escape,
  // sets `runStart` to 2, and the "b" follows after the loop.
  size_t runStart = 0;
  size_t i = 0;
  while (i < text.size()) {
    const Unit unit = Classify(text, i, special);
    if (unit == Unit::Plain) {
      ++i;
      continue;
    }
    if (unit == Unit::Pair) {
      i += 2;
      continue;
    }
    out.append(text.substr(runStart, i - runStart));
    if (unit == Unit::Invalid) {
      out.push_back(kReplacement);
      ++i;
    } else {
      // The writer must report at least 1, or the loop would never advance.
      i += writeSpecial(out, text, i, unit);
    }
    runStart = i;
  }
  out.append(text.substr(runStart));
}

// The tests of AppendXml, as types of their own rather than function
// pointers, so that each is inline in the loop over every code unit.
struct IsCdataEnd {
  bool operator()(std::u16string_view text, size_t i) const {
    return text[i] == u']' && text.substr(i, 3) == u"]]>";
  }
};

struct IsMarkup {
  bool operator()(std::u16string_view text, size_t i) const {
    const char16_t c = text[i];
    return c == u'&' || c == u'<' || c == u'>';
  }
};

const AlertTemplates& EmptyTemplates() {
  static const AlertTemplates empty;
  return empty;
}

}  // namespace

void AppendCdataContent(std::u16string& out, std::u16string_view text) {
  AppendXml(out, text, IsCdataEnd{}, [](std::u16string& o, std::u16string_view, size_t, Unit unit) -> size_t {
    if (unit == Unit::CarriageReturn) {
      // A reader turns a raw carriage return into a line feed; a character
      // reference between two sections keeps it.
      o.append(u"]]>&#13;<![CDATA[");
      return 1;
    }
    // "]]>": the brackets end this section, the '>' opens the next one.
    o.append(u"]]]]><![CDATA[>");
    return 3;
  });
}

void AppendEscapedText(std::u16string& out, std::u16string_view text) {
  AppendXml(out, text, IsMarkup{}, [](std::u16string& o, std::u16string_view t, size_t i, Unit unit) -> size_t {
    if (unit == Unit::CarriageReturn) {
      o.append(u"&#13;");
    } else if (t[i] == u'&') {
      o.append(u"&amp;");
    } else if (t[i] == u'<') {
      o.append(u"&lt;");
    } else {
      o.append(u"&gt;");
    }
    return 1;
  });
}

void BuildAlertXml(EventRowset* rowset, const AlertTemplates* templates, AlertRecord& record,
                   EventRow* row, std::span<const TemplateExtra> extras) {
  // `source` is for reading the texts and the HTML flag without a null check; ExpandTemplate still
  // gets the original pointer, which may be null.
  const AlertTemplates& source = templates != nullptr ? *templates : EmptyTemplates();
  std::u16string xml = u"<alert type=\"";
  switch (record.type) {
    case AlertTypeEmail: {
      const std::u16string message = ExpandTemplate(templates, source.emailMessage, row, rowset, extras);
      const std::u16string subject = ExpandTemplate(templates, source.emailSubject, row, rowset, extras);
      xml.append(u"email\">");
      xml.append(u"<message_subject><![CDATA[");
      AppendCdataContent(xml, subject);
      xml.append(u"]]></message_subject>");
      xml.append(u"<send_html_email>");
      xml.append(source.sendHtmlEmail ? u"true" : u"false");
      xml.append(u"</send_html_email>");
      xml.append(u"<body><![CDATA[");
      AppendCdataContent(xml, message);
      xml.append(u"]]></body>");
      break;
    }
    case AlertTypeSms:
    case AlertTypeNetwork: {
      const bool sms = record.type == AlertTypeSms;
      const std::u16string message =
          ExpandTemplate(templates, sms ? source.smsMessage : source.networkMessage, row, rowset, extras);
      xml.append(sms ? u"sms\">" : u"network\">");
      xml.append(u"<body><![CDATA[");
      AppendCdataContent(xml, message);
      xml.append(u"]]></body>");
      break;
    }
    default:
      throw std::invalid_argument("unknown alert type");
  }
  xml.append(u"<users>");
  AppendEscapedText(xml, record.users);
  xml.append(u"</users><groups>");
  AppendEscapedText(xml, record.groups);
  xml.append(u"</groups></alert>");
  // Assigned last, so a failed expansion or an unknown type leaves the record's text as it was.
  record.xmlText = std::move(xml);
}

void SendAlerts(EventRowset* rowset, RuleEvaluator& ruleEvaluator, AlertQueue& alerts, EventRow* row) {
  try {
    const std::string count = std::to_string(ruleEvaluator.suppressedBeforeFiring);
    const std::u16string suppressed(count.begin(), count.end());
    const TemplateExtra extras[] = {{u"SUPPRESSED", suppressed}};
    const SharedRule* rule = ruleEvaluator.shared.get();  // set whenever an alert flag is
    if (ruleEvaluator.emailAlert) {
      LogFormat(kLogInformation, u"Sending email alerts to: users - %s, groups - %s .",
                std::u16string_view(rule->emailUsers), std::u16string_view(rule->emailGroups));
      alerts.Add(AlertTypeEmail, rule->emailUsers, rule->emailGroups, rowset, row, extras);
    }
    if (ruleEvaluator.networkAlert) {
      alerts.Add(AlertTypeNetwork, rule->networkUsers, rule->networkGroups, rowset, row, extras);
    }
    if (ruleEvaluator.smsAlert) {
      alerts.Add(AlertTypeSms, rule->smsUsers, rule->smsGroups, rowset, row, extras);
    }
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception when sending alerts");
  }
}

std::u16string TakeXmlText(AlertRecord& record) noexcept {
  std::u16string text = std::move(record.xmlText);
  // A moved-from string has an unspecified value, so it is cleared explicitly.
  record.xmlText.clear();
  return text;
}

}  // namespace lp
