// The recipients of alerts and the channels that deliver them: the
// `recipients:` and `delivery:` sections of the configuration file
// (docs/delivery.md).
//
// Conventions:
//  1. Texts are UTF-8. Paths are absolute (relative ones in the file resolve
//     against the configuration file's folder).
//  2. A password is never held here: only where it is read from (a file or an
//     environment variable). The host reads it when it connects.
//  3. GetDeliverySettings answers from the configuration in force and does
//     not throw; with none in force, or a file without these sections, the
//     answer has no channel.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "logicprocessor/Export.h"

namespace lp::settings {

struct RecipientUser {
  std::string name;
  std::string email;       // empty: none
  std::string phone;       // for SMS webhooks; empty: none
  std::string smsAddress;  // an e-mail-to-SMS gateway address; empty: none
  std::vector<std::string> webhooks;  // names of webhook channels that carry this user's alerts
};

struct RecipientGroup {
  std::string name;
  std::vector<std::string> users;
};

enum class ChannelType { Smtp, Webhook, File };
enum class SmtpSecurity { None, StartTls, ImplicitTls };
// json: the alert as JSON; alertmanager: a /api/v2/alerts array; slack:
// {"text": ...}; sms: {"to": phone, "text": ...} once per recipient's phone.
enum class WebhookFormat { Json, Alertmanager, Slack, Sms };

struct ChannelSettings {
  std::string name;
  ChannelType type = ChannelType::File;
  // Alert types the channel takes ("email", "sms", "network").
  std::vector<std::string> alertTypes;
  double timeoutSeconds = 30;

  // smtp: e-mail alerts to each recipient's e-mail address, SMS alerts to
  // each recipient's SMS gateway address.
  std::string server;
  int port = 25;
  SmtpSecurity security = SmtpSecurity::StartTls;
  std::string username;      // empty: no login
  std::string passwordFile;  // the password is the file's first line
  std::string passwordEnvironment;  // or the value of this variable
  std::string from;
  std::string caFile;        // empty: the system's certificates
  bool verifyPeer = true;

  // webhook
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  WebhookFormat format = WebhookFormat::Json;
  // true: every alert of its types; false: the alerts addressed to a user
  // who names this channel in `webhooks`.
  bool everyAlert = true;

  // file: JSON lines appended to this path.
  std::string path;
};

struct DeliverySettings {
  std::vector<RecipientUser> users;
  std::vector<RecipientGroup> groups;
  std::vector<ChannelSettings> channels;
  std::string outboxPath;  // the outbox's SQLite file
  // Flood control, per channel and recipient: at most `floodMessages` in
  // `floodWindowSeconds`; beyond, one digest listing `digestListed` alerts.
  int floodMessages = 20;
  double floodWindowSeconds = 300;
  int digestListed = 5;
  // Retries: the first after retryFirstSeconds, doubling up to retryLongestSeconds.
  double retryFirstSeconds = 10;
  double retryLongestSeconds = 3600;
  // The longest a run waits at its end for the outbox to empty.
  double drainSeconds = 30;
  // The most messages the outbox holds; alerts beyond are refused and counted.
  int64_t outboxMost = 1000000;
};

// The delivery settings of the configuration in force.
LP_COMPONENT_API DeliverySettings GetDeliverySettings();

}  // namespace lp::settings
