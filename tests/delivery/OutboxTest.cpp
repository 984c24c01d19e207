// The outbox file: what waits survives reopening, holds and digests, retries
// and dead letters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "delivery/Outbox.h"
#include "delivery/Routing.h"

namespace lp::host::delivery {
namespace {

namespace fs = std::filesystem;

// Tests the outbox file and the router directly, with no service, server or real clock. Time is a
// plain number passed to each call, so a test moves the clock by choosing the next number. A
// message starts as waiting and can then be postponed, held, buried or removed, and the ids that
// Due returns are the handle for each of these steps. Every test gets its own directory, cleared
// before it and removed after it.
class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("lp-outbox-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "outbox.db").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  // The values are pasted in without escaping, so they must not contain quotes or backslashes.
  // Rule and computer are what the digest groups by.
  static std::string AlertJson(const std::string& rule, const std::string& computer) {
    return R"({"type":"email","rule":")" + rule + R"(","computer":")" + computer + R"(","subject":"s"})";
  }

  fs::path dir;
  std::string path;
};

TEST_F(OutboxTest, MessagesWaitUntilRemovedAndSurviveReopening) {
  {
    // The inner scope closes this outbox, so the one below can only know the messages from the
    // file.
    Outbox box(path);
    box.Add({{"mail", "a@example.com", AlertJson("r", "c")}, {"hook", "", AlertJson("r", "c")}}, 100);
  }
  Outbox box(path);
  EXPECT_EQ(box.WaitingCount(), 2);
  EXPECT_TRUE(box.Due("mail", 99, 10).empty()) << "not due before it was made";
  std::vector<WaitingMessage> due = box.Due("mail", 100, 10);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].message.recipient, "a@example.com");

  // Postponing also counts as an attempt and stores the error. The message is due again at 160, so
  // asking at 150 finds nothing and asking at 160 finds it.
  box.Postpone({due[0].id}, 160, "connection refused");
  EXPECT_TRUE(box.Due("mail", 150, 10).empty());
  EXPECT_EQ(box.NextDue("mail"), 160);
  due = box.Due("mail", 160, 10);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].attempts, 1);
  EXPECT_EQ(due[0].lastError, "connection refused");

  box.Remove({due[0].id});
  EXPECT_EQ(box.WaitingCount("mail"), 0);
  EXPECT_EQ(box.WaitingCount("hook"), 1);
}

TEST_F(OutboxTest, HeldMessagesAreSummedForTheDigestAndReleasedAtStart) {
  Outbox box(path);
  box.Add({{"mail", "a", AlertJson("ssh", "db01")},
           {"mail", "a", AlertJson("ssh", "db01")},
           {"mail", "a", AlertJson("disk", "web01")},
           {"mail", "b", AlertJson("ssh", "db01")}},
          1);
  std::vector<int64_t> ids;
  // Due only reads: the messages stay in the queue until something is done with their ids.
  for (const WaitingMessage& m : box.Due("mail", 1, 10)) ids.push_back(m.id);
  box.Hold(ids);
  EXPECT_TRUE(box.Due("mail", 1, 10).empty()) << "held messages are not sent one by one";
  EXPECT_EQ(box.HeldRecipients("mail"), (std::vector<std::string>{"a", "b"}));
  // Recipient a has three messages: two of ssh on db01 and one of disk on web01. That gives three
  // ids in two groups. The limit of 2 shortens only the list of first messages, not the ids or the
  // counts.
  const Outbox::HeldSummary held = box.Held("mail", "a", 2);
  EXPECT_EQ(held.ids.size(), 3u);
  ASSERT_EQ(held.groups.size(), 2u);
  EXPECT_EQ(held.groups[0].rule, "ssh");
  EXPECT_EQ(held.groups[0].count, 2);
  EXPECT_EQ(held.groups[1].computer, "web01");
  EXPECT_EQ(held.first.size(), 2u);
  box.ReleaseHeld();
  // All four are due at time 1 again, so holding them did not change when they are due.
  EXPECT_EQ(box.Due("mail", 1, 10).size(), 4u);
}

TEST_F(OutboxTest, DeadLettersKeepTheAnswerUntilRetriedOrPurged) {
  Outbox box(path);
  box.Add({{"hook", "", AlertJson("r", "c")}, {"hook", "", AlertJson("r", "c")}}, 1);
  const std::vector<WaitingMessage> due = box.Due("hook", 1, 10);
  // Burying counts the failed try as well, which is why the dead letter shows one attempt.
  box.Bury({due[0].id}, "HTTP 400: bad payload", 5);
  box.Postpone({due[1].id}, 1000, "HTTP 503");
  const std::vector<DeadMessage> dead = box.Dead();
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].answer, "HTTP 400: bad payload");
  EXPECT_EQ(dead[0].attempts, 1);
  // The result 1 counts the dead letter brought back. The other message, postponed until 1000, is
  // not in that number, but it too becomes due at 10.
  EXPECT_EQ(box.Retry(10), 1);
  EXPECT_EQ(box.Due("hook", 10, 10).size(), 2u) << "retry makes every message due now";
  // The id read at the start is still valid after postponing and retrying.
  box.Bury({due[1].id}, "HTTP 404", 11);
  // With false only the dead letter goes and the waiting message stays; with true the waiting one
  // is deleted too.
  EXPECT_EQ(box.Purge(false), 1);
  EXPECT_EQ(box.WaitingCount(), 1);
  EXPECT_EQ(box.Purge(true), 1);
  EXPECT_EQ(box.WaitingCount(), 0);
}

TEST(RouterTest, OneMessagePerRecipientAddressAndChannel) {
  lp::settings::DeliverySettings s;
  s.users = {{"alice", "alice@example.com", "+1555", "1555@sms.example.net", {"pager"}},
             {"bob", "bob@example.com", "", "", {}},
             {"nobody", "", "", "", {}}};
  s.groups = {{"ops", {"alice", "bob"}}, {"empty", {"nobody"}}};
  auto channel = [](const char* name, lp::settings::ChannelType type, std::vector<std::string> types) {
    lp::settings::ChannelSettings c;
    c.name = name;
    c.type = type;
    c.alertTypes = std::move(types);
    return c;
  };
  const lp::settings::ChannelSettings mail = channel("mail", lp::settings::ChannelType::Smtp, {"email", "sms"});
  lp::settings::ChannelSettings pager =
      channel("pager", lp::settings::ChannelType::Webhook, {"email", "sms", "network"});
  // This channel is now used only when a recipient lists it under webhooks, and only alice does.
  pager.everyAlert = false;
  const lp::settings::ChannelSettings team = channel("team", lp::settings::ChannelType::Webhook, {"network"});
  s.channels = {mail, pager, team};
  Router router(s);
  struct Case {
    const char* type;
    std::vector<std::string> users, groups;
    std::vector<std::string> expected;  // channel:recipient
  };
  // In the first case alice is named directly and through ops but gets one mail, and pager is
  // called once. For sms, bob has no gateway address and drops out. Network alerts are not for
  // mail, and bob has no pager, so only team remains.
  const Case cases[] = {
      {"email", {"alice"}, {"ops"}, {"mail:alice@example.com", "mail:bob@example.com", "pager:"}},
      {"sms", {}, {"ops"}, {"mail:1555@sms.example.net", "pager:"}},
      {"network", {"bob"}, {}, {"team:"}},
      {"email", {}, {"empty"}, {}},
  };
  for (const Case& c : cases) {
    Alert a;
    a.type = c.type;
    a.users = c.users;
    a.groups = c.groups;
    std::vector<Message> out;
    // Route returns how many messages it added to `out`. The comparison below also fixes their
    // order, not just their number.
    EXPECT_EQ(router.Route(a, out), c.expected.size());
    std::vector<std::string> got;
    for (const Message& m : out) got.push_back(m.channel + ":" + m.recipient);
    EXPECT_EQ(got, c.expected) << c.type;
  }
}

}  // namespace
}  // namespace lp::host::delivery
