/*
 * Builds the texts that alerts leave as: a webhook body in one of four shapes, and a digest alert
 * that stands for many held ones. WebhookBody picks the shape by format, fills a JSON object and
 * passes it to JsonText, so all bodies are serialised by the same rules. MakeDigest returns an
 * ordinary Alert, which WebhookBody can render like any other; its DIGEST_COUNT field is what
 * makes the Alertmanager shape add a digest label.
 */
#include "delivery/Payloads.h"

#include <algorithm>

namespace lp::host::delivery {
namespace {

// Fractions are cut off. Only whole minutes from two up are named as minutes: 600 gives "10
// minutes", 90 stays "90 seconds", and 60 gives a bare "minute" so that "in the last minute" reads
// well.
std::string WindowText(double seconds) {
  const long whole = static_cast<long>(seconds);
  if (whole >= 120 && whole % 60 == 0) return std::to_string(whole / 60) + " minutes";
  if (whole == 60) return "minute";
  return std::to_string(whole) + (whole == 1 ? " second" : " seconds");
}

// The range check guards the array index; a level outside 0 to 5 is shown as its number, so 7
// gives "7".
std::string Severity(int32_t level) {
  static const char* const kNames[] = {"none", "info", "low", "warning", "high", "critical"};
  return level >= 0 && level <= 5 ? kNames[level] : std::to_string(level);
}

// The first line of `text`, for one-line summaries.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string Headline(const Alert& a) { return a.type == "email" ? a.subject : FirstLine(a.body); }

nlohmann::ordered_json Alertmanager(const Alert& a) {
  nlohmann::ordered_json labels;
  labels["alertname"] = a.rule.empty() ? "logicprocessor" : a.rule;
  labels["rule"] = a.rule;
  labels["computer"] = a.computer;
  labels["severity"] = Severity(a.level);
  labels["level"] = std::to_string(a.level);
  labels["type"] = a.type;
  if (auto it = a.fields.find("DIGEST_COUNT"); it != a.fields.end()) labels["digest"] = "true";
  nlohmann::ordered_json annotations;
  annotations["summary"] = Headline(a);
  annotations["description"] = a.body;
  std::string users, groups;
  // The comma goes before every name but the first: ann and bob give "ann,bob".
  for (const std::string& u : a.users) users += (users.empty() ? "" : ",") + u;
  for (const std::string& g : a.groups) groups += (groups.empty() ? "" : ",") + g;
  annotations["users"] = users;
  annotations["groups"] = groups;
  annotations["event_id"] = a.eventId;
  nlohmann::ordered_json alert;
  alert["labels"] = labels;
  alert["annotations"] = annotations;
  alert["startsAt"] = a.time;
  alert["generatorURL"] = "";
  return nlohmann::ordered_json::array({alert});
}

}  // namespace

std::string JsonText(const nlohmann::ordered_json& json) {
  // With the default handler, dump throws on invalid UTF-8; here bad bytes become U+FFFD, so odd
  // text in an alert cannot stop its delivery.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string Printable(std::string text) {
  for (char& c : text) {
    // Without the cast, UTF-8 bytes above 0x7f would be negative where char is signed, count as
    // below 0x20 and be blanked.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return text;
}

std::string WebhookBody(lp::settings::WebhookFormat format, const Alert& a, const std::string& recipient) {
  using lp::settings::WebhookFormat;
  switch (format) {
    case WebhookFormat::Alertmanager: return JsonText(Alertmanager(a));
    case WebhookFormat::Slack: {
      nlohmann::ordered_json json;
      json["text"] = a.type == "email" ? a.subject + "\n" + a.body : a.body;
      return JsonText(json);
    }
    case WebhookFormat::Sms: {
      nlohmann::ordered_json json;
      json["to"] = recipient;
      json["text"] = a.body;
      return JsonText(json);
    }
    case WebhookFormat::Json: break;
  }
  return JsonText(AlertToJson(a));
}

Alert MakeDigest(const std::vector<DigestGroup>& groups, const std::vector<Alert>& first, double windowSeconds) {
  Alert digest;
  // With no sample to copy the type from, the digest is an email.
  digest.type = first.empty() ? "email" : first.front().type;
  digest.time = NowRfc3339();
  int64_t total = 0;
  for (const DigestGroup& g : groups) total += g.count;
  for (const Alert& a : first) {
    digest.level = std::max(digest.level, a.level);
    for (const std::string& u : a.users) {
      if (std::find(digest.users.begin(), digest.users.end(), u) == digest.users.end()) digest.users.push_back(u);
    }
    for (const std::string& g : a.groups) {
      if (std::find(digest.groups.begin(), digest.groups.end(), g) == digest.groups.end()) digest.groups.push_back(g);
    }
  }
  const std::string window = " in the last " + WindowText(windowSeconds);
  auto describe = [&](const DigestGroup& g) {
    std::string text = std::to_string(g.count) + " more " + (g.count == 1 ? "alert" : "alerts");
    if (!g.rule.empty()) text += " of rule " + g.rule;
    if (!g.computer.empty()) text += " on " + g.computer;
    return text + window;
  };
  // A lone group describes the whole digest, so its rule and computer are copied. With several,
  // both stay unset and the subject gives the sum: groups of 3 and 1 over 60 seconds read "4 more
  // alerts in the last minute".
  if (groups.size() == 1) {
    digest.rule = groups.front().rule;
    digest.computer = groups.front().computer;
    digest.subject = "[LogicProcessor] " + describe(groups.front());
  } else {
    digest.subject = "[LogicProcessor] " + std::to_string(total) + " more alerts" + window;
  }
  std::string body;
  for (const DigestGroup& g : groups) body += describe(g) + "\n";
  if (!first.empty()) body += "\nThe first " + std::to_string(first.size()) + ":\n";
  for (const Alert& a : first) {
    body += "- " + a.time + " " + Headline(a) + "\n";
    // For an email the headline was the subject, so the body's first line is added; for other
    // types the headline already is that line.
    if (a.type == "email") body += "  " + FirstLine(a.body) + "\n";
  }
  digest.body = body;
  digest.fields["DIGEST_COUNT"] = total;
  return digest;
}

}  // namespace lp::host::delivery
