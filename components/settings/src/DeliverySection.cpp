// The `delivery` section: the channels that carry alerts (SMTP, webhooks,
// JSON-lines files), the outbox, flood control and retries.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "ConfigState.h"
#include "Reading.h"
#include "Suggestion.h"
#include "logicprocessor/common/Utf.h"

namespace lp::settings {
namespace {

constexpr std::string_view kAlertTypes[] = {"email", "sms", "network"};

std::optional<double> ReadSeconds(Reading& r, const Value& value, const std::string& what, double min, double max) {
  r.Touch();
  // A quoted scalar carries the tag "!", so "5" in quotes is refused as text and a plain 5 is
  // taken.
  if (value.node.IsScalar() && value.node.Tag() != "!") {
    const std::string& text = value.node.Scalar();
    try {
      size_t used = 0;
      const double seconds = std::stod(text, &used);
      // std::stod stops at the first character it cannot use, so "5s" gives 5 with one of two
      // characters used and is refused. It also accepts "inf" and "nan", which isfinite turns
      // away; text that is no number, or is too large, throws and ends in the same error below.
      if (used == text.size() && std::isfinite(seconds) && seconds >= min && seconds <= max) return seconds;
    } catch (const std::exception&) {
    }
  }
  char range[96];
  std::snprintf(range, sizeof range, "%g to %g", min, max);
  r.Error(value.place, what + ": expected a number of seconds from " + range + ", found " +
                           YamlReader::Describe(value.node));
  return std::nullopt;
}

std::string Path(Reading& r, const std::string& path) { return lp::text::ToUtf8(r.Resolved(path)); }

// The keys each type of channel takes, besides name, type, alerts and timeout.
bool KeyOf(ChannelType type, std::string_view key) {
  static const std::unordered_set<std::string_view> kSmtp = {
      "server", "port", "security", "username", "password_file", "password_env", "from", "ca_file", "verify_peer"};
  static const std::unordered_set<std::string_view> kWebhook = {"url", "headers", "format", "to", "ca_file",
                                                                "verify_peer"};
  // A new channel key must be added both here and to kKeys in ReadChannel. If it is only in kKeys,
  // ReadChannel reports it as not a key of the type.
  if (key == "name" || key == "type" || key == "alerts" || key == "timeout") return true;
  switch (type) {
    case ChannelType::Smtp: return kSmtp.contains(key);
    case ChannelType::Webhook: return kWebhook.contains(key);
    case ChannelType::File: return key == "path";
  }
  return false;
}

void ReadSmtp(Reading& r, const Fields& f, ChannelSettings& c) {
  if (auto* field = f.Find("security")) {
    if (auto s = r.ReadWord<SmtpSecurity>(field->value, "security",
                                          {{"starttls", SmtpSecurity::StartTls},
                                           {"tls", SmtpSecurity::ImplicitTls},
                                           {"none", SmtpSecurity::None}})) {
      c.security = *s;
    }
  }
  // The default port follows from the security just read, so this must come after it and before
  // `port`: tls gives 465, starttls 587 and none 25. A `port` key then overrides it, and a refused
  // one leaves the default.
  c.port = c.security == SmtpSecurity::ImplicitTls ? 465 : c.security == SmtpSecurity::StartTls ? 587 : 25;
  if (auto* field = f.Find("port")) {
    if (auto port = r.ReadInteger(field->value, "port", 1, 65535)) c.port = static_cast<int>(*port);
  }
  auto text = [&](const char* key, std::string& out) {
    if (auto* field = f.Find(key)) {
      if (auto value = r.ReadText(field->value, key)) {
        // Barring spaces and angle brackets makes `from` a bare address: a form with a display
        // name, such as "Ops <ops>", is refused.
        if (value->empty() || HasControl(*value) || value->find_first_of(" <>") != std::string::npos) {
          r.Error(field->value.place, std::string(key) + ": expected a value without spaces, <, > or control characters");
        } else {
          out = *value;
        }
      }
    }
  };
  text("server", c.server);
  text("username", c.username);
  text("from", c.from);
  text("password_env", c.passwordEnvironment);
  if (auto* field = f.Find("password_file")) {
    if (auto path = r.ReadText(field->value, "password_file")) c.passwordFile = Path(r, *path);
  }
  // Either source of the password is enough. The lookup of `username` below is not checked for
  // null; it relies on the name having been filled from that key.
  if (!c.username.empty() && c.passwordFile.empty() && c.passwordEnvironment.empty()) {
    r.Error(f.Find("username")->value.place, "username: a login needs password_file or password_env");
  }
}

void ReadWebhook(Reading& r, const Fields& f, ChannelSettings& c) {
  if (auto* field = f.Find("url")) {
    if (auto url = r.ReadText(field->value, "url")) {
      if ((url->starts_with("http://") || url->starts_with("https://")) && !HasControl(*url) &&
          url->find(' ') == std::string::npos) {
        c.url = *url;
      } else {
        r.Error(field->value.place, "url: expected an http:// or https:// URL");
      }
    }
  }
  if (auto* field = f.Find("format")) {
    if (auto format = r.ReadWord<WebhookFormat>(field->value, "format",
                                                 {{"json", WebhookFormat::Json},
                                                  {"alertmanager", WebhookFormat::Alertmanager},
                                                  {"slack", WebhookFormat::Slack},
                                                  {"sms", WebhookFormat::Sms}})) {
      c.format = *format;
    }
  }
  if (auto* field = f.Find("to")) {
    // The words map to a flag: "all" sets everyAlert and "recipients" clears it. Without the key
    // the default of ChannelSettings stands.
    if (auto to = r.ReadWord<bool>(field->value, "to", {{"all", true}, {"recipients", false}})) c.everyAlert = *to;
  }
  if (auto* field = f.Find("headers")) {
    r.Touch();
    if (!field->value.node.IsMap()) {
      r.Error(field->value.place, "headers: expected a mapping from header names to values");
    } else {
      // Header names are free, so the mapping is walked directly here; ReadMap works from a fixed
      // list of keys.
      for (auto it = field->value.node.begin(); it != field->value.node.end(); ++it) {
        Value key{it->first, r.SpotOf(it->first, field->value.place)};
        auto name = r.ReadText(key, "header name");
        auto value = r.ReadText(Value{it->second, r.SpotOf(it->second, key.place)}, "header value");
        // Name and value are both read before this test, so a mistake in one does not hide a
        // mistake in the other.
        if (!name || !value) continue;
        // In HTTP a colon ends the header name and a line break ends the header, so neither may
        // appear inside the parts.
        if (name->empty() || name->find_first_of(": ") != std::string::npos || HasControl(*name) || HasControl(*value)) {
          r.Error(key.place, "headers: " + Quote(*name) + " is no header name, or its value holds control characters");
          continue;
        }
        c.headers.emplace_back(*name, *value);
      }
    }
  }
}

// `names` is shared by all channels of the section, which is how a repeated name is found. After
// the name and type are known, mistakes are reported without leaving, so one pass can show several
// of them.
void ReadChannel(Reading& r, const Value& value, std::unordered_set<std::string>& names) {
  constexpr std::string_view kKeys[] = {"name", "type", "alerts", "timeout", "server", "port", "security",
                                        "username", "password_file", "password_env", "from", "ca_file",
                                        "verify_peer", "url", "headers", "format", "to", "path"};
  auto fields = r.ReadMap(value, "channel", kKeys);
  if (!fields) return;
  ChannelSettings c;
  const Field* nameField = fields->Find("name");
  const Field* typeField = fields->Find("type");
  if (!nameField || !typeField) {
    r.Error(value.place, "channel: 'name' and 'type' are required");
    return;
  }
  auto name = r.ReadName(nameField->value, "name");
  auto type = r.ReadWord<ChannelType>(typeField->value, "type",
                                      {{"smtp", ChannelType::Smtp}, {"webhook", ChannelType::Webhook},
                                       {"file", ChannelType::File}});
  if (!name || !type) return;
  // A repeated name is an error, but the channel is still read to the end so that its other
  // mistakes are reported too.
  if (!names.insert(*name).second) r.Error(nameField->value.place, "name: channel " + Quote(*name) + " is listed twice");
  c.name = *name;
  c.type = *type;
  const char* typeName = c.type == ChannelType::Smtp ? "smtp" : c.type == ChannelType::Webhook ? "webhook" : "file";
  // ReadMap was given the keys of all types together, so this loop finds those that belong to
  // another type, such as `url` in an smtp channel. The error points at the key, not its value.
  for (std::string_view key : kKeys) {
    if (const Field* field = fields->Find(key); field && !KeyOf(c.type, key)) {
      r.Error(field->keyPlace, std::string(key) + ": not a key of a " + typeName + " channel");
    }
  }
  if (auto* field = fields->Find("timeout")) {
    if (auto seconds = ReadSeconds(r, field->value, "timeout", 0.1, 3600)) c.timeoutSeconds = *seconds;
  }
  if (auto* field = fields->Find("ca_file")) {
    if (auto path = r.ReadText(field->value, "ca_file")) c.caFile = Path(r, *path);
  }
  if (auto* field = fields->Find("verify_peer")) {
    if (auto verify = r.ReadBool(field->value, "verify_peer")) c.verifyPeer = *verify;
  }
  if (c.type == ChannelType::Smtp) ReadSmtp(r, *fields, c);
  if (c.type == ChannelType::Webhook) ReadWebhook(r, *fields, c);
  if (c.type == ChannelType::File) {
    if (auto* field = fields->Find("path")) {
      if (auto path = r.ReadText(field->value, "path")) c.path = Path(r, *path);
    }
  }
  // What each type needs.
  const std::pair<const char*, const std::string*> required[] = {
      {"server", c.type == ChannelType::Smtp ? &c.server : nullptr},
      {"from", c.type == ChannelType::Smtp ? &c.from : nullptr},
      {"url", c.type == ChannelType::Webhook ? &c.url : nullptr},
      {"path", c.type == ChannelType::File ? &c.path : nullptr}};
  for (const auto& [key, text] : required) {
    // Only an absent key is reported here. A `url` that is present but refused also leaves its
    // text empty, and already has its own error.
    if (text != nullptr && text->empty() && !fields->Find(key)) {
      r.Error(value.place, std::string("channel ") + c.name + ": a " + typeName + " channel needs '" + key + "'");
    }
  }
  // The alert types a channel carries when `alerts` is absent. This must follow ReadWebhook, since
  // a webhook of the sms format carries only "sms", while other webhooks and files carry all
  // three.
  if (c.type == ChannelType::Smtp) {
    c.alertTypes = {"email", "sms"};
  } else if (c.type == ChannelType::Webhook && c.format == WebhookFormat::Sms) {
    c.alertTypes = {"sms"};
  } else {
    c.alertTypes = {"email", "sms", "network"};
  }
  if (auto* field = fields->Find("alerts")) {
    if (auto types = r.ReadTexts(field->value, "alerts")) {
      // The list replaces the defaults and does not add to them: `alerts: [sms]` on an smtp
      // channel drops "email".
      c.alertTypes.clear();
      for (const auto& [t, place] : *types) {
        if (std::find(std::begin(kAlertTypes), std::end(kAlertTypes), t) == std::end(kAlertTypes)) {
          r.Error(place, "alerts: expected email, sms or network, found " + Quote(t));
        } else {
          c.alertTypes.push_back(t);
        }
      }
    }
  }
  // The channel is added even after errors, which does no harm because ReadConfiguration hands out
  // no snapshot when there are any. It also keeps a webhook with a bad `url` known by name, so
  // that users who refer to it do not cause a second error.
  r.snapshot->delivery.channels.push_back(std::move(c));
}

// The outbox beside an SQLite archive ("archive.db": "archive.outbox.db"),
// else beside the configuration file.
std::string DefaultOutbox(Reading& r) {
  // Needs the `general` section to have been read, which the order in kSections provides.
  const std::string url = lp::text::ToUtf8(r.snapshot->general.databaseUrl);
  constexpr std::string_view kSqlite = "sqlite:";
  // An in-memory database has no file to sit beside, so it takes the fallback. Otherwise the
  // prefix and a final ".db" are cut: "sqlite:/data/a.db" gives "/data/a.outbox.db", and
  // "sqlite:/data/a.sqlite" gives "/data/a.sqlite.outbox.db".
  if (url.starts_with(kSqlite) && url != "sqlite::memory:") {
    std::string path = url.substr(kSqlite.size());
    if (path.ends_with(".db")) path.resize(path.size() - 3);
    return path + ".outbox.db";
  }
  return Path(r, "outbox.db");
}

// Each setting is written only when its key is present and accepted, so the rest keep the defaults
// of DeliverySettings.
void ReadTuning(Reading& r, const Fields& f, DeliverySettings& d) {
  if (auto* field = f.Find("flood")) {
    constexpr std::string_view kKeys[] = {"messages", "window", "listed"};
    if (auto flood = r.ReadMap(field->value, "flood", kKeys)) {
      if (auto* m = flood->Find("messages")) {
        if (auto n = r.ReadInteger(m->value, "messages", 0, 1000000)) d.floodMessages = static_cast<int>(*n);
      }
      if (auto* w = flood->Find("window")) {
        if (auto s = ReadSeconds(r, w->value, "window", 0.01, 86400)) d.floodWindowSeconds = *s;
      }
      if (auto* l = flood->Find("listed")) {
        if (auto n = r.ReadInteger(l->value, "listed", 0, 100)) d.digestListed = static_cast<int>(*n);
      }
    }
  }
  if (auto* field = f.Find("retry")) {
    constexpr std::string_view kKeys[] = {"first", "longest"};
    if (auto retry = r.ReadMap(field->value, "retry", kKeys)) {
      if (auto* first = retry->Find("first")) {
        if (auto s = ReadSeconds(r, first->value, "first", 0.01, 86400)) d.retryFirstSeconds = *s;
      }
      if (auto* longest = retry->Find("longest")) {
        if (auto s = ReadSeconds(r, longest->value, "longest", 0.01, 604800)) d.retryLongestSeconds = *s;
      }
      // The longest wait is raised to the first without an error: `first: 600` with `longest: 60`
      // gives 600 for both. This also covers a `first` above the default of `longest` when that
      // key is absent.
      d.retryLongestSeconds = std::max(d.retryLongestSeconds, d.retryFirstSeconds);
    }
  }
  if (auto* field = f.Find("drain")) {
    if (auto s = ReadSeconds(r, field->value, "drain", 0, 86400)) d.drainSeconds = *s;
  }
  if (auto* field = f.Find("outbox_most")) {
    if (auto n = r.ReadInteger(field->value, "outbox_most", 1, 1000000000)) d.outboxMost = *n;
  }
  d.outboxPath = DefaultOutbox(r);
  if (auto* field = f.Find("outbox")) {
    if (auto path = r.ReadText(field->value, "outbox")) {
      if (path->empty() || HasControl(*path)) {
        r.Error(field->value.place, "outbox: expected a file path");
      } else {
        d.outboxPath = Path(r, *path);
      }
    }
  }
}

}  // namespace

void ReadDeliverySection(Reading& r, const Fields& top) {
  DeliverySettings& d = r.snapshot->delivery;
  // Set before the section is looked for, so that a configuration without `delivery` still has an
  // outbox path.
  d.outboxPath = DefaultOutbox(r);
  const Field* section = top.Find("delivery");
  std::unordered_set<std::string> names;
  if (section) {
    constexpr std::string_view kKeys[] = {"channels", "outbox", "outbox_most", "flood", "retry", "drain"};
    auto fields = r.ReadMap(section->value, "delivery", kKeys);
    // Leaving here also skips the webhook check below, which would otherwise report names as
    // unknown only because the channels were not read.
    if (!fields) return;
    if (auto* field = fields->Find("channels")) {
      for (const Value& item : r.ReadList(field->value, "channels")) ReadChannel(r, item, names);
    }
    ReadTuning(r, *fields, d);
  }
  // Runs even without a `delivery` section, since a webhook named by a user is then a mistake as
  // well. Only webhook channels count: the name of an smtp or file channel is refused. The names
  // in `webhookNames` must have been gathered by then, so the recipients are read first.
  std::vector<std::string> hooks;
  for (const ChannelSettings& c : d.channels) {
    if (c.type == ChannelType::Webhook) hooks.push_back(c.name);
  }
  for (const auto& [hook, place] : r.webhookNames) {
    if (std::find(hooks.begin(), hooks.end(), hook) == hooks.end()) {
      r.Error(place, "webhooks: no webhook channel is called " + Quote(hook) + Suggestion(hook, hooks));
    }
  }
}

DeliverySettings GetDeliverySettings() {
  // This may load the file named by the environment variable. The local pointer keeps the snapshot
  // alive while its settings are copied, even if another thread unloads it meanwhile. A refused
  // file gives the defaults, with no sign to the caller.
  std::shared_ptr<const Snapshot> snapshot = CurrentSnapshotIfAny();
  return snapshot ? snapshot->delivery : DeliverySettings{};
}

}  // namespace lp::settings
