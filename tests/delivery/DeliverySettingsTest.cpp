// The recipients: and delivery: sections: what they give the host, and the
// mistakes they refuse with their place in the file.
#include <gtest/gtest.h>

#include "logicprocessor/settings/Configuration.h"
#include "logicprocessor/settings/Delivery.h"

namespace lp::settings {
namespace {

constexpr const char* kRules = R"(rules:
  - name: r
    kind: syslog
    alert_level: 2
    actions:
      email: {users: [alice], groups: [ops]}
      sms: {users: [bob]}
)";

TEST(DeliverySettingsTest, SectionsReachTheHost) {
  const std::string text = std::string(kRules) + R"(recipients:
  users:
    alice: {email: alice@example.com, sms_gateway: 5550100@sms.example.net, webhooks: [pager]}
    bob: {email: bob@example.com, phone: "+1 555 0101"}
  groups:
    ops: [alice, bob]
delivery:
  outbox: spool/outbox.db
  flood: {messages: 5, window: 60, listed: 2}
  retry: {first: 0.5, longest: 120}
  drain: 3
  outbox_most: 50
  channels:
    - {name: mail, type: smtp, server: mail.example.com, security: tls, username: lp,
       password_env: SMTP_PASSWORD, from: lp@example.com}
    - name: pager
      type: webhook
      url: https://hooks.example.com/x
      format: alertmanager
      to: recipients
      headers: {Authorization: Bearer abc}
    - {name: record, type: file, path: alerts.jsonl, alerts: [email]}
)";
  // An empty list of errors means success. The last argument is the directory that relative paths
  // start from: spool/outbox.db becomes /etc/lp/spool/outbox.db.
  ASSERT_TRUE(LoadConfigurationText(text, "config.yaml", "/etc/lp").empty());
  // A copy, taken before the unload, so the checks below do not depend on the loaded
  // configuration.
  const DeliverySettings d = GetDeliverySettings();
  UnloadConfiguration();
  ASSERT_EQ(d.users.size(), 2u);
  EXPECT_EQ(d.users[0].smsAddress, "5550100@sms.example.net");
  EXPECT_EQ(d.users[0].webhooks, std::vector<std::string>{"pager"});
  EXPECT_EQ(d.users[1].phone, "+1 555 0101");
  ASSERT_EQ(d.groups.size(), 1u);
  EXPECT_EQ(d.groups[0].users, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(d.outboxPath, "/etc/lp/spool/outbox.db");
  EXPECT_EQ(d.floodMessages, 5);
  EXPECT_EQ(d.floodWindowSeconds, 60);
  EXPECT_EQ(d.retryFirstSeconds, 0.5);
  EXPECT_EQ(d.drainSeconds, 3);
  EXPECT_EQ(d.outboxMost, 50);
  ASSERT_EQ(d.channels.size(), 3u);
  // The text gives no port: `security: tls` means implicit TLS, and 465 follows from it.
  EXPECT_EQ(d.channels[0].security, SmtpSecurity::ImplicitTls);
  EXPECT_EQ(d.channels[0].port, 465);
  EXPECT_EQ(d.channels[0].passwordEnvironment, "SMTP_PASSWORD");
  // The mail channel lists no alert types, so this is the default for smtp; the file channel below
  // shows a list of its own replacing the default.
  EXPECT_EQ(d.channels[0].alertTypes, (std::vector<std::string>{"email", "sms"}));
  EXPECT_EQ(d.channels[1].format, WebhookFormat::Alertmanager);
  // `to: recipients` turns this off: the hook then serves only people who name it under webhooks,
  // as alice does with pager.
  EXPECT_FALSE(d.channels[1].everyAlert);
  EXPECT_EQ(d.channels[1].headers.at(0).second, "Bearer abc");
  EXPECT_EQ(d.channels[2].path, "/etc/lp/alerts.jsonl");
  EXPECT_EQ(d.channels[2].alertTypes, std::vector<std::string>{"email"});

  // Without an outbox key it lies beside the SQLite archive.
  ASSERT_TRUE(LoadConfigurationText(std::string(kRules), "config.yaml", "/srv/lp").empty());
  // The rules name alice, bob and ops, yet they load without a recipients section; the names are
  // checked once there is one.
  EXPECT_EQ(GetDeliverySettings().outboxPath, "/srv/lp/archive.outbox.db");
  EXPECT_TRUE(GetDeliverySettings().channels.empty());
  UnloadConfiguration();
}

TEST(DeliverySettingsTest, MistakesAreRefusedAtTheirPlace) {
  const std::string users = R"(recipients:
  users:
    alice: {email: alice@example.com}
    bob: {email: bob@example.com}
  groups:
    ops: [alice]
)";
  struct Case {
    std::string text;
    std::string expected;  // "line:column: message" (a part of it)
  };
  const Case cases[] = {
      {std::string(kRules) + "recipients:\n  users:\n    alice: {email: a@example.com}\n  groups:\n    ops: [alice]\n",
       "config.yaml:7:21: users: no user is called 'bob' in recipients"},
      {std::string(kRules) + "recipients:\n  users:\n    alice: {email: a@example.com}\n    bob: {}\n",
       "config.yaml:6:40: groups: no group is called 'ops' in recipients"},
      {std::string(kRules) + users + "    sec: [alice, alcie]\n", "config.yaml:14:18: group sec: no user is called 'alcie'; did you mean 'alice'?"},
      {std::string(kRules) + "recipients:\n  users:\n    alice: {email: not-an-address}\n",
       "config.yaml:10:20: email: expected an address such as alice@example.com"},
      {std::string(kRules) + "recipients:\n  users:\n    alice: {webhooks: [pagr]}\n    bob: {}\n  groups:\n    ops: [bob]\n",
       "config.yaml:10:24: webhooks: no webhook channel is called 'pagr'"},
      {std::string(kRules) + users + "delivery:\n  channels:\n    - {name: m, type: smtp, server: s, from: a@b, username: u}\n",
       "config.yaml:16:61: username: a login needs password_file or password_env"},
      {std::string(kRules) + users + "delivery:\n  channels:\n    - {name: h, type: webhook}\n",
       "config.yaml:16:7: channel h: a webhook channel needs 'url'"},
      {std::string(kRules) + users + "delivery:\n  channels:\n    - {name: h, type: webhook, url: ftp://x}\n",
       "url: expected an http:// or https:// URL"},
      {std::string(kRules) + users + "delivery:\n  channels:\n    - {name: f, type: file, path: x, server: y}\n",
       "server: not a key of a file channel"},
      {std::string(kRules) + users + "delivery:\n  flood: {window: -1}\n", "window: expected a number of seconds from 0.01 to 86400"},
      {std::string(kRules) + users + "delivery:\n  channels:\n    - {name: m, type: pigeon}\n", "type: expected smtp, webhook or file"},
  };
  for (const Case& c : cases) {
    const std::vector<ConfigError> errors = CheckConfigurationText(c.text, "config.yaml", "/etc/lp");
    // Searching for a part allows other errors beside the expected one: the text with
    // not-an-address, for example, also leaves bob and ops undefined.
    EXPECT_NE(FormatConfigErrors(errors).find(c.expected), std::string::npos)
        << "expected: " << c.expected << "\ngot: " << FormatConfigErrors(errors);
  }
}

}  // namespace
}  // namespace lp::settings
