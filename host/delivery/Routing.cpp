/*
 * Turns one alert into outbox messages by matching it against the delivery settings. Route first
 * resolves the alert's users and groups to user records, then walks the channels that take its
 * type, and the channel's type decides whether it gets a message per address or a single one with
 * an empty recipient. The router and the pointers it hands around refer into the settings object,
 * which must outlive them and stay unchanged meanwhile.
 */
#include "delivery/Routing.h"

#include <algorithm>

#include "delivery/Payloads.h"

namespace lp::host::delivery {
namespace {

using lp::settings::ChannelSettings;
using lp::settings::ChannelType;
using lp::settings::RecipientUser;

bool Takes(const ChannelSettings& channel, const std::string& type) {
  return std::find(channel.alertTypes.begin(), channel.alertTypes.end(), type) != channel.alertTypes.end();
}

void AddOnce(std::vector<std::string>& list, const std::string& value) {
  // Users without an address are skipped, and two users who share one get a single message.
  if (!value.empty() && std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

}  // namespace

Router::Router(const lp::settings::DeliverySettings& settings_) : settings(settings_) {}

std::vector<const RecipientUser*> Router::Users(const Alert& alert) const {
  std::vector<const RecipientUser*> users;
  auto add = [&](const std::string& name) {
    for (const RecipientUser& u : settings.users) {
      // Comparing addresses of records keeps a user who is named directly and again through a
      // group from appearing twice; a name without a record adds nothing.
      if (u.name == name && std::find(users.begin(), users.end(), &u) == users.end()) users.push_back(&u);
    }
  };
  for (const std::string& name : alert.users) add(name);
  for (const std::string& groupName : alert.groups) {
    for (const lp::settings::RecipientGroup& g : settings.groups) {
      if (g.name != groupName) continue;
      for (const std::string& member : g.users) add(member);
    }
  }
  return users;
}

size_t Router::Route(const Alert& alert, std::vector<Message>& out) const {
  const std::vector<const RecipientUser*> users = Users(alert);
  const size_t before = out.size();
  std::string json;  // made once, for the first message
  auto add = [&](const ChannelSettings& channel, const std::string& recipient) {
    // Empty serves as "not made yet", since JSON text is never empty; an alert that no channel
    // takes is not serialised.
    if (json.empty()) json = JsonText(AlertToJson(alert));
    out.push_back({channel.name, recipient, json});
  };
  for (const ChannelSettings& channel : settings.channels) {
    if (!Takes(channel, alert.type)) continue;
    std::vector<std::string> recipients;
    if (channel.type == ChannelType::Smtp) {
      for (const RecipientUser* u : users) AddOnce(recipients, alert.type == "sms" ? u->smsAddress : u->email);
    } else if (channel.type == ChannelType::Webhook && channel.format == lp::settings::WebhookFormat::Sms) {
      for (const RecipientUser* u : users) AddOnce(recipients, u->phone);
    } else if (channel.type == ChannelType::Webhook && !channel.everyAlert) {
      const bool named = std::any_of(users.begin(), users.end(), [&](const RecipientUser* u) {
        return std::find(u->webhooks.begin(), u->webhooks.end(), channel.name) != u->webhooks.end();
      });
      if (named) add(channel, "");
    } else {
      // Reached by channels that depend on no user, so they get the alert even when it names
      // nobody.
      add(channel, "");
    }
    for (const std::string& r : recipients) add(channel, r);
  }
  return out.size() - before;
}

}  // namespace lp::host::delivery
