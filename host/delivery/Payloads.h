// What a channel sends for an alert: the webhook bodies (the alert's JSON,
// an Alertmanager /api/v2/alerts array, a Slack-compatible {"text": ...},
// an SMS {"to", "text"}) and the digest that stands for many alerts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "delivery/Alert.h"
#include "logicprocessor/settings/Delivery.h"

namespace lp::host::delivery {

// The body a webhook posts for `alert` (`recipient`: the phone of an SMS webhook).
std::string WebhookBody(lp::settings::WebhookFormat format, const Alert& alert, const std::string& recipient);

// How many held alerts of one rule on one computer.
struct DigestGroup {
  std::string rule, computer;
  int64_t count = 0;
};

// One alert that stands for the alerts flood control held (more than it let
// through in one window): its subject says how many of which rule on which
// computer, its body counts each group and lists `first`. Its type, users
// and groups are those of the alerts in `first`.
Alert MakeDigest(const std::vector<DigestGroup>& groups, const std::vector<Alert>& first, double windowSeconds);

// The JSON text of an alert as stored in the outbox and written to files.
std::string JsonText(const nlohmann::ordered_json& json);

// Control characters of a remote answer become spaces, for a terminal.
std::string Printable(std::string text);

}  // namespace lp::host::delivery
