#include "delivery/Alert.h"

#include <pugixml.hpp>

#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <map>
#include <tuple>

#include "logicprocessor/common/Utf.h"

namespace lp::host::delivery {
namespace {

// Must equal the first characters of kEventMark. If the two drift apart, TakeMark leaves bodies
// untouched, and FindRows skips the alerts because they have no rule.
constexpr std::string_view kMarkStart = "[lp ";

// Every text and CDATA child of `node`, joined: a body the engine split into
// several CDATA sections (at "]]>" or a carriage return) reads back whole.
std::string TextOf(const pugi::xml_node& node) {
  std::string text;
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  return text;
}

// Takes the mark off the front of `body` into the alert's rule, level and
// computer. A mark the engine could not expand (its placeholders left as
// written) is taken off too, and tells nothing.
void TakeMark(Alert& alert) {
  std::string& body = alert.body;
  if (body.compare(0, kMarkStart.size(), kMarkStart) != 0) return;
  // A failed search passes npos on to the next, so one test of `end` covers all three. For "[lp
  // Disk full\t3\tweb1\t\nHello" the rule is "Disk full", the level 3, the computer "web1", and
  // "Hello" remains as the body.
  const size_t ruleEnd = body.find('\t', kMarkStart.size());
  const size_t levelEnd = ruleEnd == std::string::npos ? ruleEnd : body.find('\t', ruleEnd + 1);
  const size_t end = levelEnd == std::string::npos ? levelEnd : body.find("\t\n", levelEnd + 1);
  if (end == std::string::npos) return;
  std::string rule = body.substr(kMarkStart.size(), ruleEnd - kMarkStart.size());
  std::string level = body.substr(ruleEnd + 1, levelEnd - ruleEnd - 1);
  std::string computer = body.substr(levelEnd + 1, end - levelEnd - 1);
  // The parts were copied out above, because the erase shifts every offset. The extra 2 removes
  // the closing tab and line feed.
  body.erase(0, end + 2);
  if (rule == "%RULE_NAME%" || level.find('%') != std::string::npos) return;
  alert.rule = std::move(rule);
  alert.computer = std::move(computer);
  try {
    // std::stoi throws on text without a leading number and on a value too large for int; both end
    // as level 0.
    alert.level = std::stoi(level);
  } catch (const std::exception&) {
    alert.level = 0;
  }
}

// The text has neither fraction nor zone, as in 2026-03-05T07:08:09.
std::string TimestampText(const EventTimestamp& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02u:%02u:%02u", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

// A null field becomes an empty string, which FindRows relies on to skip rows without a rule or an
// event id.
std::string FieldText(EventRow& row, const char16_t* name) {
  const char16_t* text = row.GetFieldTextByName(name);
  return text != nullptr ? lp::text::ToUtf8(text) : std::string();
}

void TakeRow(Alert& alert, EventRowset& rowset, EventRow& row) {
  const int32_t columns = rowset.GetColumnCount();
  for (int32_t i = 0; i < columns; ++i) {
    const std::string name = lp::text::ToUtf8(rowset.GetColumnName(i));
    // Fields whose type code has no case here are left out of the JSON object, not written as
    // null.
    switch (row.GetFieldType(i)) {
      case 1: alert.fields[name] = row.GetFieldInteger(i); break;
      case 5: alert.fields[name] = TimestampText(row.GetFieldTimestamp(i)); break;
      case 6: {
        const char16_t* text = row.GetFieldText(i);
        alert.fields[name] = text != nullptr ? lp::text::ToUtf8(text) : std::string();
        break;
      }
      default: break;
    }
  }
  alert.eventId = FieldText(row, u"VOQ_ID");
}

// Gives each alert of one collection the row that fired it, where the batch
// tells (see Alert.h).
void FindRows(std::vector<Alert>& alerts, EventRowset* rowset) {
  if (rowset == nullptr) return;
  // The rows a rule matched, by rule and computer, in row order; and which of them were kept.
  // The rows that sent their alerts (the engine marks them FIRED = 1), by
  // rule and computer, in row order.
  const int32_t firedColumn = rowset->GetColumnIndex(u"FIRED");
  if (firedColumn < 0) return;
  std::map<std::pair<std::string, std::string>, std::vector<int32_t>> rows;
  const int32_t count = rowset->GetRowCount();
  for (int32_t i = 0; i < count; ++i) {
    EventRow* row = rowset->GetRow(i);
    if (row == nullptr || row->GetFieldInteger(firedColumn) != 1) continue;
    std::string rule = FieldText(*row, u"RULE_NAME");
    if (rule.empty() || FieldText(*row, u"VOQ_ID").empty()) continue;
    rows[{std::move(rule), FieldText(*row, u"SOURCE_COMPUTER")}].push_back(i);
  }
  // The alerts of each rule, computer and type, in order.
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<Alert*>> fired;
  for (Alert& a : alerts) {
    if (!a.rule.empty()) fired[{a.rule, a.computer, a.type}].push_back(&a);
  }
  for (auto& [key, list] : fired) {
    auto it = rows.find({std::get<0>(key), std::get<1>(key)});
    if (it == rows.end()) continue;
    // As many alerts of each type as rows fired; anything else is not told.
    const std::vector<int32_t>& firing = it->second;
    if (list.size() != firing.size()) continue;
    for (size_t n = 0; n < list.size(); ++n) {
      if (EventRow* row = rowset->GetRow(firing[n])) TakeRow(*list[n], *rowset, *row);
    }
  }
}

void AppendCdata(std::string& out, std::string_view text) {
  out += "<![CDATA[";
  size_t run = 0;  // text[run, i) holds nothing to write otherwise and waits to be copied whole
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\r' && (c != ']' || text.substr(i, 3) != "]]>")) continue;
    out.append(text.substr(run, i - run));
    if (c == '\r') {
      out += "]]>&#13;<![CDATA[";
    } else {
      out += "]]]]><![CDATA[>";
      i += 2;
    }
    run = i + 1;
  }
  out.append(text.substr(run));
  out += "]]>";
}

// Quotes are not escaped, so the result suits element content but not attribute values.
void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
}

// Names must not contain ';', the separator at which SplitNames cuts.
std::string JoinNames(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& n : names) {
    if (!joined.empty()) joined += ';';
    joined += n;
  }
  return joined;
}

// Reads the layout the engine writes (core's alert XML) without building a
// document: the same texts as the general reader below gives them. Returns
// false, with `alerts` left partly filled, at anything else (other markup,
// another entity, a raw carriage return or NUL, which a general XML reader
// would change), so the caller reads the text the general way.
class EngineLayoutReader {
 public:
  explicit EngineLayoutReader(std::string_view text) : xml(text) {}

  bool Read(std::vector<Alert>& alerts) {
    // Two scans for one byte each (find_first_of looks up the set for every byte).
    if (xml.find('\r') != std::string_view::npos || xml.find('\0') != std::string_view::npos) return false;
    while (pos < xml.size()) {
      Alert alert;
      if (!Take("<alert type=\"")) return false;
      const size_t quote = xml.find('"', pos);
      if (quote == std::string_view::npos) return false;
      alert.type = xml.substr(pos, quote - pos);
      if (alert.type != "email" && alert.type != "sms" && alert.type != "network") return false;
      pos = quote + 1;
      if (!Take(">")) return false;
      if (alert.type == "email") {
        std::string html;
        if (!Take("<message_subject>") || !Sections(alert.subject) || !Take("</message_subject><send_html_email>") ||
            !Escaped(html) || !Take("</send_html_email>")) {
          return false;
        }
        alert.html = html == "true";
      }
      std::string users;
      std::string groups;
      if (!Take("<body>") || !Sections(alert.body) || !Take("</body><users>") || !Escaped(users) ||
          !Take("</users><groups>") || !Escaped(groups) || !Take("</groups></alert>")) {
        return false;
      }
      alert.users = SplitNames(users);
      alert.groups = SplitNames(groups);
      alerts.push_back(std::move(alert));
    }
    return true;
  }

 private:
  bool Take(std::string_view literal) {
    if (xml.compare(pos, literal.size(), literal) != 0) return false;
    pos += literal.size();
    return true;
  }

  // CDATA sections, joined, with the "&#13;" between two of them.
  bool Sections(std::string& out) {
    constexpr std::string_view kOpen = "<![CDATA[";
    do {
      if (!Take(kOpen)) return false;
      const size_t end = xml.find("]]>", pos);
      if (end == std::string_view::npos) return false;
      out.append(xml.substr(pos, end - pos));
      pos = end + 3;
      while (Take("&#13;")) out += '\r';
    } while (xml.compare(pos, kOpen.size(), kOpen) == 0);
    return true;
  }

  // Text up to the next element, with the engine's four references.
  bool Escaped(std::string& out) {
    const size_t end = xml.find('<', pos);
    if (end == std::string_view::npos) return false;
    while (pos < end) {
      const size_t amp = xml.substr(0, end).find('&', pos);
      if (amp == std::string_view::npos) {
        out.append(xml.substr(pos, end - pos));
        pos = end;
        break;
      }
      out.append(xml.substr(pos, amp - pos));
      pos = amp;
      if (Take("&amp;")) {
        out += '&';
      } else if (Take("&lt;")) {
        out += '<';
      } else if (Take("&gt;")) {
        out += '>';
      } else if (Take("&#13;")) {
        out += '\r';
      } else {
        return false;
      }
    }
    return true;
  }

  std::string_view xml;
  size_t pos = 0;
};

std::vector<Alert> ReadAnyLayout(std::string_view xml) {
  std::vector<Alert> alerts;
  pugi::xml_document document;
  // parse_ws_pcdata keeps a "&#13;" between two CDATA sections.
  const pugi::xml_parse_result parsed = document.load_buffer(
      xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_fragment,
      pugi::encoding_utf8);
  if (!parsed) {
    throw std::runtime_error(std::string("the engine's alert text does not read as XML: ") +
                             parsed.description() + " at byte " + std::to_string(parsed.offset));
  }
  for (pugi::xml_node node : document.children()) {
    if (node.type() != pugi::node_element) continue;
    if (std::string_view(node.name()) != "alert") {
      throw std::runtime_error(std::string("unexpected element in the alert text: ") + node.name());
    }
    Alert alert;
    alert.type = node.attribute("type").value();
    alert.subject = TextOf(node.child("message_subject"));
    alert.html = std::string_view(node.child("send_html_email").child_value()) == "true";
    alert.body = TextOf(node.child("body"));
    alert.users = SplitNames(TextOf(node.child("users")));
    alert.groups = SplitNames(TextOf(node.child("groups")));
    alerts.push_back(std::move(alert));
  }
  return alerts;
}

}  // namespace

std::u16string MarkTemplate(std::u16string_view templateText) {
  std::u16string marked(kEventMark);
  marked += templateText;
  return marked;
}

std::vector<std::string> SplitNames(std::string_view joined) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t end = joined.find(';', start);
    if (end == std::string_view::npos) end = joined.size();
    // Empty pieces are dropped: "a;;b;" gives "a" and "b", and an empty string gives no names.
    if (end > start) names.emplace_back(joined.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

std::string NowRfc3339() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // gmtime_r fills the local struct instead of a shared static one, so threads can call this at
  // the same time.
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::vector<Alert> ReadAlerts(std::string_view xml, EventRowset* rowset) {
  std::vector<Alert> alerts;
  if (xml.empty()) return alerts;
  if (!EngineLayoutReader(xml).Read(alerts)) alerts = ReadAnyLayout(xml);
  const std::string now = NowRfc3339();
  for (Alert& alert : alerts) {
    TakeMark(alert);
    alert.time = now;
  }
  FindRows(alerts, rowset);
  return alerts;
}

std::string WriteAlertXml(const std::vector<Alert>& alerts) {
  std::string xml;
  for (const Alert& a : alerts) {
    xml += "<alert type=\"";
    xml += a.type;
    xml += "\">";
    if (a.type == "email") {
      xml += "<message_subject>";
      AppendCdata(xml, a.subject);
      xml += "</message_subject><send_html_email>";
      xml += a.html ? "true" : "false";
      xml += "</send_html_email>";
    }
    xml += "<body>";
    AppendCdata(xml, a.body);
    xml += "</body><users>";
    AppendEscaped(xml, JoinNames(a.users));
    xml += "</users><groups>";
    AppendEscaped(xml, JoinNames(a.groups));
    xml += "</groups></alert>";
  }
  return xml;
}

nlohmann::ordered_json AlertToJson(const Alert& a) {
  nlohmann::ordered_json json;
  json["type"] = a.type;
  json["rule"] = a.rule;
  json["computer"] = a.computer;
  json["level"] = a.level;
  // Other types carry no subject or html key; AlertFromJson fills in its defaults for them.
  if (a.type == "email") {
    json["subject"] = a.subject;
    json["html"] = a.html;
  }
  json["body"] = a.body;
  json["users"] = a.users;
  json["groups"] = a.groups;
  json["event_id"] = a.eventId;
  json["time"] = a.time;
  json["fields"] = a.fields;
  return json;
}

// Missing keys take the defaults given here, while a value of the wrong type makes the JSON
// library throw.
Alert AlertFromJson(const nlohmann::ordered_json& json) {
  Alert a;
  a.type = json.value("type", "");
  a.rule = json.value("rule", "");
  a.computer = json.value("computer", "");
  a.level = json.value("level", 0);
  a.subject = json.value("subject", "");
  a.html = json.value("html", false);
  a.body = json.value("body", "");
  a.users = json.value("users", std::vector<std::string>{});
  a.groups = json.value("groups", std::vector<std::string>{});
  a.eventId = json.value("event_id", "");
  a.time = json.value("time", "");
  // A missing or non-object "fields" leaves the member as the empty object it starts as.
  if (auto it = json.find("fields"); it != json.end() && it->is_object()) {
    for (const auto& [key, value] : it->items()) a.fields[key] = value;
  }
  return a;
}

}  // namespace lp::host::delivery
