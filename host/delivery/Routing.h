// Which messages an alert makes: for each channel that takes its type, one
// per recipient address (SMTP: e-mail or SMS gateway addresses; SMS
// webhooks: phone numbers) or one for the channel (other webhooks, files).
#pragma once

#include <string>
#include <vector>

#include "delivery/Alert.h"
#include "delivery/Outbox.h"
#include "logicprocessor/settings/Delivery.h"

namespace lp::host::delivery {

class Router {
 public:
  explicit Router(const lp::settings::DeliverySettings& settings);

  // Appends the messages of `alert` to `out`; returns how many it made (0:
  // no channel reaches any of its recipients).
  size_t Route(const Alert& alert, std::vector<Message>& out) const;

 private:
  // The users an alert reaches: its users, then the members of its groups,
  // each once, in that order.
  std::vector<const lp::settings::RecipientUser*> Users(const Alert& alert) const;

  const lp::settings::DeliverySettings& settings;
};

}  // namespace lp::host::delivery
