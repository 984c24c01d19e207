// The delivery service against real servers on loopback: aiosmtpd (plain,
// STARTTLS and implicit TLS, with and without a login) and HTTP recorders
// that accept, fail for a while, refuse, or are not there yet.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "TestServers.h"
#include "delivery/DeliveryService.h"
#include "logicprocessor/monitor/HostCounters.h"

namespace lp::host::delivery {
namespace {

using namespace lp::delivery_test;
using lp::settings::ChannelSettings;
using lp::settings::ChannelType;
using lp::settings::DeliverySettings;
using lp::settings::SmtpSecurity;
using lp::settings::WebhookFormat;

// Drives DeliveryService inside the test process and judges it from both ends: its own counters
// and outbox, and what real servers recorded. A test usually starts a TestServer, puts its port
// into the settings, then creates the service, calls Start, hands alerts to Accept and waits in
// Drain, which returns how many messages are still waiting. MakeAlert fixes the rule, computer,
// level and event id so that the assertions can name them. The outbox file is the shared state:
// several tests open it directly, or through a second service, to see what the first one left.
Alert MakeAlert(std::string type, std::string subject, std::string body, std::vector<std::string> users,
                std::vector<std::string> groups = {}, bool html = false) {
  Alert a;
  a.type = std::move(type);
  a.rule = "disk-error";
  a.computer = "db01";
  a.level = 4;
  a.eventId = "0123456789ABCDEF0123456789ABCDEF";
  a.subject = std::move(subject);
  a.body = std::move(body);
  a.html = html;
  a.users = std::move(users);
  a.groups = std::move(groups);
  a.time = NowRfc3339();
  a.fields["MESSAGE"] = "EXT4-fs error";
  return a;
}

class DeliveryServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    // Names of parameterized tests contain slashes, as in "Modes/SmtpDeliveryTest". Replacing them
    // keeps `work` a single directory, so that work.parent_path() is the same for every test of
    // this process.
    for (char& c : name) c = (c == '/') ? '-' : c;
    work = fs::temp_directory_path() / ("lp-delivery-" + std::to_string(getpid())) / name;
    fs::remove_all(work);
    fs::create_directories(work);
  }

  // The recipients differ on purpose: alice has an e-mail address, a phone and an SMS gateway, bob
  // only an e-mail address, and carol an address that the refusal test expects the mail server to
  // reject.
  DeliverySettings Settings() {
    DeliverySettings s;
    s.outboxPath = (work / "outbox.db").string();
    s.users = {{"alice", "alice@example.com", "+15550100", "5550100@sms.example.net", {}},
               {"bob", "bob@example.com", "", "", {}},
               {"carol", "refuse-carol@example.com", "", "", {}}};
    s.groups = {{"ops", {"alice", "bob"}}};
    // Pauses between 0.05 and 0.2 seconds let several attempts fit into a short Drain.
    s.retryFirstSeconds = 0.05;
    s.retryLongestSeconds = 0.2;
    return s;
  }

  ChannelSettings Webhook(int port, WebhookFormat format = WebhookFormat::Json) {
    ChannelSettings c;
    c.name = "hook";
    c.type = ChannelType::Webhook;
    c.url = "http://127.0.0.1:" + std::to_string(port) + "/hook";
    c.format = format;
    // A hook in the Sms format takes sms alerts only; the other formats take all three types, so a
    // test that wants fewer has to narrow the list itself.
    c.alertTypes = format == WebhookFormat::Sms ? std::vector<std::string>{"sms"}
                                                : std::vector<std::string>{"email", "sms", "network"};
    c.headers = {{"X-Test", "yes"}};
    c.timeoutSeconds = 5;
    return c;
  }

  fs::path work;
};

struct SmtpCase {
  const char* name;
  const char* tls;  // servers.py --tls
  SmtpSecurity security;
  bool login;
  bool passwordFromFile;
};

class SmtpDeliveryTest : public DeliveryServersTest, public ::testing::WithParamInterface<SmtpCase> {};

TEST_P(SmtpDeliveryTest, EveryRecipientGetsAProperMessage) {
  const SmtpCase& param = GetParam();
  fs::path cert, key;
  // The certificate goes beside the test directories, not into this one, so the SetUp of a later
  // test does not delete it.
  MakeCertificate(work.parent_path(), cert, key);
  const fs::path mail = work / "mail";
  std::vector<std::string> args{"smtp", "--dir", mail.string(), "--tls", param.tls, "--cert", cert.string(),
                                "--key", key.string()};
  // The password contains a space, so a login that cut it at white space would fail.
  if (param.login) args.insert(args.end(), {"--login", "lp:s3cret pass"});
  TestServer server(work, args);

  DeliverySettings settings = Settings();
  ChannelSettings c;
  c.name = "mail";
  c.type = ChannelType::Smtp;
  c.server = "127.0.0.1";
  c.port = server.port;
  c.security = param.security;
  c.from = "lp@example.com";
  // The certificate made for the server is also given as the authority to trust.
  c.caFile = cert.string();
  c.alertTypes = {"email", "sms"};
  if (param.login) {
    c.username = "lp";
    if (param.passwordFromFile) {
      c.passwordFile = (work / "password").string();
      // The file ends in a newline but the server's password does not, so this case passes only if
      // the line end is left out of the login.
      std::ofstream(c.passwordFile) << "s3cret pass\n";
    } else {
      c.passwordEnvironment = "LP_TEST_SMTP_PASSWORD";
      setenv("LP_TEST_SMTP_PASSWORD", "s3cret pass", 1);
    }
  }
  settings.channels = {c};

  // Non-ASCII characters at both ends and a long run between them mean the subject has to be
  // encoded and is too long for one encoded word.
  const std::string subject = "Ölverlust auf db01 — ✓ " + std::string(60, 'x') + " ünïcödé";
  // Each part of the text is a known hazard of mail: a trailing space, a line starting with a dot
  // (which SMTP must double in transit), a line of more than 200 characters, an equals sign (the
  // escape of quoted-printable) and characters outside ASCII.
  const std::string text = "line one\nline two with a trailing space \n.a dot first\n" + std::string(200, 'y') +
                           " = tail\nLe café — ☕";
  {
    DeliveryService service(settings);
    service.Start();
    // Four messages come from three alerts. The first names alice and also ops, which is alice and
    // bob; alice gets it once, so that makes 2, and the HTML and sms alerts add 1 each.
    service.Accept({MakeAlert("email", subject, text, {"alice"}, {"ops"}),
                    MakeAlert("email", "html", "<p>Hello &amp; bye</p>", {"bob"}, {}, true),
                    MakeAlert("sms", "", "disk-error db01 EXT4", {"alice"})});
    // Drain has to come back with 0 before the counters and the mail directory are read, or
    // messages could still be on their way. The 30 is a ceiling, not a fixed wait.
    EXPECT_EQ(service.Drain(30), 0);
    EXPECT_EQ(service.Counts().delivered, 4u);
  }
  const nlohmann::json messages = Mail(mail, work);
  ASSERT_EQ(messages.size(), 4u) << messages.dump(1);
  std::multiset<std::string> to;
  for (const auto& m : messages) {
    // Reading the envelope shows who was really addressed, whatever the To header says.
    to.insert(m["envelope_to"][0].get<std::string>());
    EXPECT_TRUE(m["defects"].empty()) << m.dump(1);
    EXPECT_EQ(m["from"], "lp@example.com");
    EXPECT_FALSE(m["message_id"].get<std::string>().empty());
    EXPECT_FALSE(m["date"].get<std::string>().empty());
    EXPECT_EQ(m["charset"], "utf-8");
  }
  EXPECT_EQ(to, (std::multiset<std::string>{"alice@example.com", "bob@example.com", "bob@example.com",
                                            "5550100@sms.example.net"}));
  int plain = 0, html = 0, sms = 0;
  for (const auto& m : messages) {
    if (m["subject"] == subject) {
      ++plain;
      EXPECT_EQ(m["content_type"], "text/plain");
      // The text has no final newline but the received body has one; everything else, the trailing
      // space and the leading dot included, must come back unchanged.
      EXPECT_EQ(m["body"].get<std::string>(), text + "\n");
      EXPECT_EQ(m["headers"]["X-LogicProcessor-Rule"], "disk-error");
    } else if (m["subject"] == "html") {
      ++html;
      EXPECT_EQ(m["content_type"], "text/html");
      EXPECT_EQ(m["body"], "<p>Hello &amp; bye</p>");
    } else {
      // A message with any other subject lands here too, so a damaged subject shows up as a wrong
      // body and as wrong totals below.
      ++sms;
      EXPECT_EQ(m["to"], "5550100@sms.example.net");
      EXPECT_EQ(m["body"], "disk-error db01 EXT4\n");
    }
  }
  EXPECT_EQ(plain, 2);
  EXPECT_EQ(html, 1);
  EXPECT_EQ(sms, 1);
}

// The two logins differ in where the password comes from: a file for STARTTLS, the environment for
// implicit TLS. The last argument turns the case's name into the end of the test's name.
INSTANTIATE_TEST_SUITE_P(Modes, SmtpDeliveryTest,
                         ::testing::Values(SmtpCase{"Plain", "none", SmtpSecurity::None, false, false},
                                           SmtpCase{"StartTlsLogin", "starttls", SmtpSecurity::StartTls, true, true},
                                           SmtpCase{"ImplicitTlsLogin", "implicit", SmtpSecurity::ImplicitTls, true,
                                                    false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeliveryServersTest, SmtpRefusalIsADeadLetterAndAWrongPasswordWaits) {
  fs::path cert, key;
  MakeCertificate(work.parent_path(), cert, key);
  TestServer server(work, {"smtp", "--dir", (work / "mail").string(), "--tls", "starttls", "--cert", cert.string(),
                           "--key", key.string(), "--login", "lp:right"});
  DeliverySettings settings = Settings();
  ChannelSettings c;
  c.name = "mail";
  c.type = ChannelType::Smtp;
  // c.security is not set in this test, so the default of ChannelSettings has to work with a
  // STARTTLS server.
  c.server = "127.0.0.1";
  c.port = server.port;
  c.from = "lp@example.com";
  c.caFile = cert.string();
  c.alertTypes = {"email"};
  c.username = "lp";
  c.passwordEnvironment = "LP_TEST_SMTP_PASSWORD_2";
  setenv("LP_TEST_SMTP_PASSWORD_2", "right", 1);
  settings.channels = {c};
  {
    DeliveryService service(settings);
    service.Start();
    // One batch carries a message that is refused and one that is accepted: the refusal must not
    // hold back bob's mail.
    service.Accept({MakeAlert("email", "to carol", "x", {"carol"}), MakeAlert("email", "to bob", "y", {"bob"})});
    EXPECT_EQ(service.Drain(30), 0);
    EXPECT_EQ(service.Counts().deadLetters, 1u);
    EXPECT_EQ(service.Counts().delivered, 1u);
  }
  // The service above is gone by now, so nothing changes the dead letters while they are read.
  Outbox box(settings.outboxPath);
  const std::vector<DeadMessage> dead = box.Dead();
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].message.recipient, "refuse-carol@example.com");
  EXPECT_NE(dead[0].answer.find("550"), std::string::npos) << dead[0].answer;

  // A wrong password is the channel's trouble, not the message's: it waits.
  settings.channels[0].passwordEnvironment = "LP_TEST_SMTP_PASSWORD_3";
  // Each step uses its own variable name, so a value left in the environment by an earlier step or
  // test cannot be picked up here.
  setenv("LP_TEST_SMTP_PASSWORD_3", "wrong", 1);
  DeliveryService service(settings);
  service.Start();
  service.Accept({MakeAlert("email", "again", "z", {"bob"})});
  // Here Drain is meant to run out of time: it returns 1 for the message still waiting. Half a
  // second leaves room for more than one attempt at the pauses from Settings.
  EXPECT_EQ(service.Drain(0.5), 1);
  EXPECT_EQ(service.Counts().deadLetters, 0u);
  // `box` was opened before this service existed and still sees its message, because both work on
  // the same file.
  const std::vector<WaitingMessage> waiting = box.Waiting();
  ASSERT_EQ(waiting.size(), 1u);
  // The search is for the password itself, which is "wrong", so an error text using that word for
  // another reason would fail here too.
  EXPECT_EQ(waiting[0].lastError.find("wrong"), std::string::npos) << "the password is never repeated";
}

TEST_F(DeliveryServersTest, WebhookFailingForAWhileDeliversOnce) {
  const fs::path log = work / "requests.jsonl";
  TestServer server(work, {"http", "--log", log.string(), "--fail", "2"});
  DeliverySettings settings = Settings();
  settings.channels = {Webhook(server.port)};
  DeliveryService service(settings);
  service.Start();
  service.Accept({MakeAlert("network", "", "disk-error on db01", {"bob"})});
  EXPECT_EQ(service.Drain(30), 0);
  const std::vector<nlohmann::json> requests = Requests(log);
  // Two failures and one success make three requests. A fourth would mean that the message was
  // sent again after it had been accepted.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["status"], 500);
  EXPECT_EQ(requests[1]["status"], 500);
  EXPECT_EQ(requests[2]["status"], 200);
  EXPECT_EQ(requests[2]["headers"]["X-Test"], "yes");
  const nlohmann::json body = nlohmann::json::parse(requests[2]["body"].get<std::string>());
  EXPECT_EQ(body["type"], "network");
  EXPECT_EQ(body["rule"], "disk-error");
  EXPECT_EQ(body["computer"], "db01");
  EXPECT_EQ(body["level"], 4);
  EXPECT_EQ(body["users"], nlohmann::json::array({"bob"}));
  EXPECT_EQ(body["event_id"], "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(body["fields"]["MESSAGE"], "EXT4-fs error");
  EXPECT_EQ(service.Counts().delivered, 1u);
  EXPECT_EQ(service.Counts().temporaryFailures, 2u);
  // The same counts in the monitor's metrics.
  std::map<std::string, int64_t> metrics;
  // The counters are read while the service is still alive. The totals below are exact, so
  // deliveries of earlier tests in the same process must not be included in them.
  for (const lp::monitor::HostCounter& c : lp::monitor::GetHostCounters()) metrics[c.name] = c.value;
  EXPECT_EQ(metrics["logicprocessor_alert_messages_delivered_total"], 1);
  EXPECT_EQ(metrics["logicprocessor_alert_delivery_failures_total"], 2);
  EXPECT_EQ(metrics["logicprocessor_alert_messages_waiting"], 0);
}

TEST_F(DeliveryServersTest, WebhookRefusalIsADeadLetterNeverRetried) {
  const fs::path log = work / "requests.jsonl";
  TestServer server(work, {"http", "--log", log.string(), "--status", "400"});
  DeliverySettings settings = Settings();
  settings.channels = {Webhook(server.port)};
  {
    DeliveryService service(settings);
    service.Start();
    service.Accept({MakeAlert("network", "", "refused", {"bob"})});
    EXPECT_EQ(service.Drain(30), 0);
    EXPECT_EQ(service.Counts().deadLetters, 1u);
  }
  // Drain returned 0 because the message had left the queue, not because it was delivered; the
  // single request proves that no second try was made.
  EXPECT_EQ(Requests(log).size(), 1u);
  Outbox box(settings.outboxPath);
  const std::vector<DeadMessage> dead = box.Dead();
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_NE(dead[0].answer.find("HTTP 400"), std::string::npos) << dead[0].answer;
  // retry puts it back for one more try.
  EXPECT_EQ(box.Retry(Now()), 1);
  EXPECT_EQ(box.WaitingCount(), 1);
  EXPECT_EQ(box.DeadCount(), 0);
}

TEST_F(DeliveryServersTest, AbsentWebhookLetsTheOutboxGrowThenDrains) {
  const fs::path log = work / "requests.jsonl";
  int port = 0;
  {
    TestServer probe(work, {"http", "--log", (work / "probe.jsonl").string()});
    port = probe.port;  // a port that was free a moment ago
  }
  DeliverySettings settings = Settings();
  settings.channels = {Webhook(port)};
  DeliveryService service(settings);
  service.Start();
  service.Accept({MakeAlert("network", "", "one", {"bob"}), MakeAlert("network", "", "two", {"bob"}),
                  MakeAlert("network", "", "three", {"bob"})});
  // Drain gives up after 0.3 seconds with all three still stored: a refused connection uses up no
  // message.
  EXPECT_EQ(service.Drain(0.3), 3);
  EXPECT_EQ(service.Counts().delivered, 0u);
  // The outbox's bound: what does not fit is refused and counted, never dropped unsaid.
  settings.outboxMost = 4;
  {
    // This second service shares the outbox file, which already holds three messages. With a limit
    // of 4, "four" fits, and "five" and "six" are both refused. It is never started, so it only
    // queues.
    DeliveryService bounded(settings);
    bounded.Accept({MakeAlert("network", "", "four", {"bob"})});
    bounded.Accept({MakeAlert("network", "", "five", {"bob"}), MakeAlert("network", "", "six", {"bob"})});
    EXPECT_EQ(bounded.Counts().queued, 1u);
    EXPECT_EQ(bounded.Counts().notQueued, 2u);
  }
  TestServer server(work, {"http", "--log", log.string(), "--port", std::to_string(port)});
  // The first service is still running and retrying, so it needs no new call once the server
  // appears. It also sends "four", which the other service queued, because it works from the file.
  EXPECT_TRUE(Eventually([&] { return service.Waiting() == 0; }));
  std::multiset<std::string> bodies;
  for (const auto& r : Requests(log)) bodies.insert(nlohmann::json::parse(r["body"].get<std::string>())["body"]);
  // "five" and "six" must be absent, and a multiset also shows a body that was sent twice.
  EXPECT_EQ(bodies, (std::multiset<std::string>{"one", "two", "three", "four"}));
}

TEST_F(DeliveryServersTest, WebhookFormats) {
  const fs::path log = work / "requests.jsonl";
  TestServer server(work, {"http", "--log", log.string()});
  DeliverySettings settings = Settings();
  // All three channels post to the same URL, so the log does not say which one sent a request. The
  // loop below tells them apart by shape: an array is Alertmanager, an object with "to" is Sms,
  // and what remains is Slack.
  ChannelSettings manager = Webhook(server.port, WebhookFormat::Alertmanager);
  manager.name = "manager";
  ChannelSettings slack = Webhook(server.port, WebhookFormat::Slack);
  slack.name = "slack";
  slack.alertTypes = {"email"};
  ChannelSettings sms = Webhook(server.port, WebhookFormat::Sms);
  sms.name = "sms";
  settings.channels = {manager, slack, sms};
  DeliveryService service(settings);
  service.Start();
  service.Accept({MakeAlert("email", "Disk error on db01", "the body", {"alice"}),
                  MakeAlert("sms", "", "short text", {"alice", "bob"})});
  EXPECT_EQ(service.Drain(30), 0);
  // manager: both alerts; slack: the e-mail; sms: alice's phone (bob has none).
  std::vector<nlohmann::json> bodies;
  for (const auto& r : Requests(log)) bodies.push_back(nlohmann::json::parse(r["body"].get<std::string>()));
  ASSERT_EQ(bodies.size(), 4u);
  int managerBodies = 0;
  for (const auto& b : bodies) {
    if (b.is_array()) {
      ++managerBodies;
      const auto& a = b.at(0);
      EXPECT_EQ(a["labels"]["alertname"], "disk-error");
      EXPECT_EQ(a["labels"]["computer"], "db01");
      // MakeAlert sets level 4, which has to appear as the word "high".
      EXPECT_EQ(a["labels"]["severity"], "high");
      EXPECT_TRUE(a["startsAt"].get<std::string>().ends_with("Z"));
      EXPECT_FALSE(a["annotations"]["description"].get<std::string>().empty());
    } else if (b.contains("to")) {
      EXPECT_EQ(b["to"], "+15550100");
      EXPECT_EQ(b["text"], "short text");
    } else {
      // The Slack format has one text field, so subject and body are joined by a newline.
      EXPECT_EQ(b["text"], "Disk error on db01\nthe body");
    }
  }
  EXPECT_EQ(managerBodies, 2);
}

TEST_F(DeliveryServersTest, FloodOfTenThousandGivesTheLimitThenOneDigest) {
  const fs::path log = work / "requests.jsonl";
  TestServer server(work, {"http", "--log", log.string()});
  DeliverySettings settings = Settings();
  settings.channels = {Webhook(server.port)};
  // Ten messages are allowed per window, and a window of an hour makes sure that the whole flood
  // falls into one.
  settings.floodMessages = 10;
  settings.floodWindowSeconds = 3600;
  settings.digestListed = 3;
  DeliveryService service(settings);
  service.Start();
  for (int batch = 0; batch < 10; ++batch) {
    std::vector<Alert> alerts;
    for (int i = 0; i < 1000; ++i) {
      Alert a = MakeAlert("network", "", "attempt " + std::to_string(batch * 1000 + i), {"bob"});
      // Every alert has the same rule, computer and recipient, so that one digest can cover them
      // all.
      a.rule = "ssh-brute-force";
      alerts.push_back(std::move(a));
    }
    service.Accept(alerts);
  }
  EXPECT_EQ(service.Drain(120), 0);
  // Read after Drain, when the numbers are settled. All 10000 count as queued, 10 are delivered
  // one by one, and the other 9990 are in the digest; the digest itself is not part of
  // `delivered`.
  const Counters& c = service.Counts();
  EXPECT_EQ(c.alerts, 10000u);
  EXPECT_EQ(c.queued, 10000u);
  EXPECT_EQ(c.delivered, 10u);
  EXPECT_EQ(c.digests, 1u);
  EXPECT_EQ(c.delivered + c.inDigests, 10000u);
  const std::vector<nlohmann::json> requests = Requests(log);
  // Ten single messages and one digest. The digest must be the last request, as the next line
  // takes it from the back.
  ASSERT_EQ(requests.size(), 11u);
  const nlohmann::json digest = nlohmann::json::parse(requests.back()["body"].get<std::string>());
  const std::string text = digest["body"];
  // 10000 - 10 = 9990 alerts, and the window of 3600 seconds is written as 60 minutes.
  EXPECT_NE(text.find("9990 more alerts of rule ssh-brute-force on db01 in the last 60 minutes"), std::string::npos)
      << text;
  EXPECT_NE(text.find("The first 3:"), std::string::npos) << text;
  EXPECT_EQ(digest["fields"]["DIGEST_COUNT"], 9990);
}

}  // namespace
}  // namespace lp::host::delivery
