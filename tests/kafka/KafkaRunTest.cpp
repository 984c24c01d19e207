// `logicprocessor run` reading Kafka as a member of a consumer group, against
// the client library's mock cluster: every message in the archive exactly
// once, also when an instance is killed between storing a batch and
// committing its offsets.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <set>

#include "Fixture.h"
#include "MockKafka.h"
#include "Net.h"
#include "PgServer.h"

namespace lp::e2e {
namespace {

using lp::testing::MockKafka;

std::string SyslogLine(const std::string& computer, int n) {
  return "<38>Dec 14 10:00:00 " + computer + " sshd[1]: message " + std::to_string(n) + " of " + computer;
}

// Each test runs against an SQLite archive and a PostgreSQL one.
class KafkaRunTest : public E2eTest, public ::testing::WithParamInterface<std::string> {
 protected:
  static void SetUpTestSuite() {
    kafka = new MockKafka(1);
    postgres = new lp::testing::PgServer();
  }
  static void TearDownTestSuite() {
    delete kafka;
    kafka = nullptr;
    delete postgres;
    postgres = nullptr;
  }

  void SetUp() override {
    E2eTest::SetUp();
    if (GetParam() == "postgresql") {
      postgres->Query("DROP TABLE IF EXISTS syslog_messages; DROP TABLE IF EXISTS lp_input_positions");
    }
  }

  std::string Url() const { return GetParam() == "postgresql" ? postgres->Url() : "sqlite:archive.db"; }

  // The archived rows, and the distinct messages among them; -1 before the table exists.
  long long Rows(bool distinct = false) {
    const std::string sql = distinct ? "SELECT count(DISTINCT message) FROM syslog_messages"
                                     : "SELECT count(*) FROM syslog_messages";
    if (GetParam() == "sqlite") return CountOrMinusOne(Archive(), sql);
    try {
      return std::stoll(postgres->Value(sql));
    } catch (const std::exception&) {
      return -1;
    }
  }

  // A fresh topic per test, so the tests share the cluster but no group or offset.
  std::string Topic(int partitions) {
    const std::string topic = "logs-" + std::to_string(++topics);
    kafka->CreateTopic(topic, partitions);
    return topic;
  }

  // `count` syslog lines from `computers` computers, keyed by computer.
  std::vector<std::pair<std::string, std::string>> Messages(int first, int count, int computers) {
    std::vector<std::pair<std::string, std::string>> messages;
    for (int i = first; i < first + count; ++i) {
      const std::string computer = "host" + std::to_string(i % computers);
      messages.emplace_back(computer, SyslogLine(computer, i));
    }
    return messages;
  }

  fs::path KafkaConfig(const std::string& topic, const std::string& extra = "",
                       const std::string& rules = "defaults:\n  archive_all: [syslog]\n") {
    const std::string database = Url();
    WriteFile(work / "config.yaml",
              "general:\n  log_directory: logs\n  debug_logging: false\n  database_url: '" + database +
                  "'\n" + rules + "inputs:\n  kafka:\n    brokers: " + kafka->Brokers() +
                  "\n    topics: [" + topic + "]\n    group: archive\n" + extra +
                  // A killed member leaves the group once its session ends.
                  "    options: {session.timeout.ms: 3000}\n");
    return work / "config.yaml";
  }

  // Waits until the instance said that each of the topic's partitions is read to its end.
  static bool ReadToEnd(const Program& run, const std::string& topic, int partitions) {
    return Eventually([&] {
      const std::string err = run.Err();
      for (int p = 0; p < partitions; ++p) {
        if (err.find(topic + "/" + std::to_string(p) + " read to its end") == std::string::npos) return false;
      }
      return true;
    }, 60s);
  }

  // Rows whose rule fired, as "rule computer message", in the order stored.
  std::vector<std::string> FiredRows() {
    const std::string sql =
        "SELECT rule_name || ' ' || source_computer || ' ' || message FROM syslog_messages WHERE fired = 1 ORDER BY id";
    std::vector<std::string> out;
    if (GetParam() == "sqlite") {
      for (const auto& row : Query(Archive(), sql)) out.push_back(row[0]);
    } else {
      for (const auto& row : postgres->Query(sql)) out.push_back(row[0]);
    }
    return out;
  }

  static inline MockKafka* kafka = nullptr;
  static inline lp::testing::PgServer* postgres = nullptr;
  static inline int topics = 0;
};

// A member the group replaced (here: the stored position moved on behind its
// back, as another member's batch would move it) stores nothing more: its
// batch is refused in the transaction and it stops, the rows left to the
// partition's owner.
TEST_P(KafkaRunTest, AMemberWhosePartitionMovedOnStoresNothingMore) {
  const std::string topic = Topic(1);
  kafka->Produce(topic, Messages(0, 100, 5));
  Program run({"run", "--foreground", "--config", KafkaConfig(topic, "    commit_interval_ms: 3600000\n").string()},
              work);
  ASSERT_TRUE(Eventually([&] { return Rows() == 100; }, 60s)) << run.Err();
  const std::string input = "kafka:" + topic + "/0";
  if (GetParam() == "postgresql") {
    postgres->Query("UPDATE lp_input_positions SET position = position + 50 WHERE input = '" + input + "'");
  } else {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Archive().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    const std::string sql = "UPDATE INPUT_POSITIONS SET OFFSET = OFFSET + 50 WHERE INPUT = '" + input + "'";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  kafka->Produce(topic, Messages(100, 10, 5));
  EXPECT_EQ(run.Wait(60s), 1) << run.Err();
  EXPECT_NE(run.Err().find("another reader took it over"), std::string::npos) << run.Err();
  EXPECT_EQ(Rows(), 100);
}

TEST_P(KafkaRunTest, AThresholdCountedBeforeAMoveFiresAfterIt) {
  const std::string topic = Topic(2);
  const std::string rules =
      "rules:\n  - name: brute\n    kind: syslog\n    alert_level: 4\n    filter: MESSAGE contains \"Failed\"\n"
      "    threshold: {count: 5, interval: 3600, by: [PROGRAM]}\n    suppress: {for: 3600}\n"
      "    actions: {archive: true}\ndefaults:\n  rules: [brute]\n";
  auto failures = [](int first, int count) {
    std::vector<std::pair<std::string, std::string>> lines;
    for (int i = first; i < first + count; ++i) {
      // A name with a quote and a backslash, which the state's storing must keep as written.
      lines.emplace_back("we\"b\\1", "<38>Dec 14 10:00:0" + std::to_string(i) + " we\"b\\1 sshd[1]: Failed password " +
                                           std::to_string(i));
    }
    return lines;
  };
  auto runUntilRead = [&](int partitions) {
    Program run({"run", "--foreground", "--config", KafkaConfig(topic, "", rules).string()}, work);
    EXPECT_TRUE(ReadToEnd(run, topic, partitions)) << run.Err();
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(), 0) << run.Err();
    return run.Err();
  };
  kafka->Produce(topic, failures(0, 4));
  runUntilRead(2);
  EXPECT_EQ(Rows(), 4);
  // Another instance reads the fifth: the four counted before it still count.
  kafka->Produce(topic, failures(4, 6));
  const std::string second = runUntilRead(2);
  EXPECT_NE(second.find("kafka: rule state: 1 computers restored"), std::string::npos) << second;
  // The fifth fires; the next five fall in the suppression window the fifth opened.
  ASSERT_EQ(FiredRows(), std::vector<std::string>{"brute we\"b\\1 Failed password 4"});
}

// An edge instance: what it receives goes to the topic, keyed by computer.
using KafkaEdgeTest = KafkaRunTest;

TEST_P(KafkaEdgeTest, PublishesEachReceivedLineKeyedByItsComputerInOrder) {
  const std::string topic = Topic(4);
  WriteFile(work / "config.yaml", "general:\n  log_directory: logs\n  database_url: '" + Url() +
                                      "'\ninputs:\n  syslog: {tcp: '127.0.0.1:0'}\noutputs:\n  kafka: {brokers: '" +
                                      kafka->Brokers() + "', topic: " + topic + ", key: SOURCE_COMPUTER}\n");
  Program edge({"run", "--foreground", "--config", (work / "config.yaml").string(), "--ready-file", "ready.txt"}, work);
  ASSERT_TRUE(Eventually([&] { return fs::exists(work / "ready.txt"); })) << edge.Err();
  int port = -1;
  for (const std::string& line : Lines(work / "ready.txt")) {
    if (line.rfind("tcp ", 0) == 0) port = std::stoi(line.substr(4));
  }
  std::string stream;
  for (const auto& [computer, line] : Messages(0, 600, 12)) stream += line + "\n";
  ASSERT_TRUE(SendStream(port, stream));
  const std::vector<MockKafka::Consumed> consumed = kafka->Read(topic, 4, 600);
  edge.Signal(SIGTERM);
  ASSERT_EQ(edge.Wait(), 0) << edge.Err();
  EXPECT_NE(edge.Err().find("kafka: 600 lines published to " + topic + ", 600 acknowledged"), std::string::npos)
      << edge.Err();
  ASSERT_EQ(consumed.size(), 600u);
  std::map<std::string, std::set<int32_t>> partitionsOf;
  std::map<std::string, int> lastOf;
  for (const MockKafka::Consumed& m : consumed) {
    // "<38>Dec 14 10:00:00 hostN sshd[1]: message I of hostN"
    EXPECT_EQ(m.value.substr(20, m.key.size() + 1), m.key + " ") << m.value;
    partitionsOf[m.key].insert(m.partition);
    const int n = std::stoi(m.value.substr(m.value.find("message ") + 8));
    if (lastOf.count(m.key) > 0) {
      EXPECT_GT(n, lastOf[m.key]) << m.key << " out of order";
    }
    lastOf[m.key] = n;
  }
  EXPECT_EQ(partitionsOf.size(), 12u);
  for (const auto& [computer, partitions] : partitionsOf) EXPECT_EQ(partitions.size(), 1u) << computer;
}

// A setting the client library refuses ends the run before anything is read,
// naming the setting and never its value (it may be a password).
TEST_P(KafkaEdgeTest, ARefusedClientSettingIsNamedWithoutItsValue) {
  KafkaConfig("logs", "    options: {security.protocol: s3cret-protocol}\n");
  // The file's own options come last: the line above is replaced by the test's.
  std::string config = ReadFile(work / "config.yaml");
  config = config.substr(0, config.rfind("    options: {session"));
  WriteFile(work / "config.yaml", config);
  Program run({"run", "--foreground", "--config", (work / "config.yaml").string()}, work);
  EXPECT_EQ(run.Wait(), 2) << run.Err();
  EXPECT_NE(run.Err().find("refused the setting 'security.protocol'"), std::string::npos) << run.Err();
  EXPECT_EQ(run.Err().find("s3cret"), std::string::npos) << run.Err();
}

INSTANTIATE_TEST_SUITE_P(Sqlite, KafkaEdgeTest, ::testing::Values("sqlite"), [](const auto& info) { return info.param; });

TEST_P(KafkaRunTest, CrashAfterStoringBeforeCommittingStoresNothingTwice) {
  const std::string topic = Topic(4);
  kafka->Produce(topic, Messages(0, 3000, 20));
  {
    // Offsets are committed only at the end: killed before, none is.
    Program first({"run", "--foreground", "--config", KafkaConfig(topic, "    commit_interval_ms: 3600000\n").string()}, work);
    ASSERT_TRUE(Eventually([&] { return Rows() == 3000; },
                           60s))
        << first.Err();
    first.Signal(SIGKILL);
    EXPECT_EQ(first.Wait(), 128 + SIGKILL);
  }
  kafka->Produce(topic, Messages(3000, 500, 20));
  Program second({"run", "--foreground", "--config", KafkaConfig(topic).string()}, work);
  ASSERT_TRUE(ReadToEnd(second, topic, 4)) << second.Err();
  second.Signal(SIGTERM);
  ASSERT_EQ(second.Wait(), 0) << second.Err();
  EXPECT_NE(second.Err().find("kafka: 3500 messages read, 3000 already in the archive"), std::string::npos)
      << second.Err();
  EXPECT_EQ(Rows(), 3500);
  EXPECT_EQ(Rows(true), 3500);

  // The second instance committed: a third one reads only what is new.
  kafka->Produce(topic, Messages(3500, 100, 20));
  Program third({"run", "--foreground", "--config", KafkaConfig(topic).string()}, work);
  ASSERT_TRUE(ReadToEnd(third, topic, 4)) << third.Err();
  third.Signal(SIGTERM);
  ASSERT_EQ(third.Wait(), 0) << third.Err();
  EXPECT_NE(third.Err().find("kafka: 100 messages read, 0 already in the archive"), std::string::npos) << third.Err();
  EXPECT_EQ(Rows(true), 3600);
}

// Three instances in one group on six partitions, one killed mid-stream and
// another joining: every message is stored once, and the rows that fired are
// those of one instance reading everything (same rule, computer and row).
// LP_KAFKA_GROUP_MESSAGES sets the count (the benchmark's figure: 100000).
using KafkaGroupTest = KafkaRunTest;

TEST_P(KafkaGroupTest, ThreeInstancesOneKilledOneJoiningStoreEachMessageOnceAndFireAsOne) {
  const char* wanted = std::getenv("LP_KAFKA_GROUP_MESSAGES");
  const int count = wanted != nullptr ? std::atoi(wanted) : 8000;
  const std::string topic = Topic(6);
  std::vector<std::pair<std::string, std::string>> messages;
  for (int i = 0; i < count; ++i) {
    const std::string computer = "host" + std::to_string(i % 50);
    const int j = i / 50;  // the computer's own count: one message a second
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "Dec 14 %02d:%02d:%02d", 10 + j / 3600, j / 60 % 60, j % 60);
    messages.emplace_back(computer, std::string("<38>") + stamp + " " + computer + " sshd[1]: " +
                                        (j % 3 == 0 ? "Failed password " : "Accepted key ") + std::to_string(i));
  }
  kafka->Produce(topic, messages);
  const std::string rules =
      "rules:\n  - name: brute\n    kind: syslog\n    alert_level: 4\n    filter: MESSAGE contains \"Failed\"\n"
      "    threshold: {count: 5, interval: 20}\n    suppress: {for: 30}\n    actions: {archive: true}\n"
      "  - name: rest\n    kind: syslog\n    alert_level: 1\n    filter: PROGRAM == \"sshd\"\n"
      "    actions: {archive: true}\ndefaults:\n  rules: [brute, rest]\n";
  // The instance to be killed leaves the group 3 s after; the others keep the
  // usual session, which a loaded machine cannot miss.
  auto instance = [&](const fs::path& folder, const std::string& group, const std::string& url,
                      int sessionMilliseconds = 6000) {
    fs::create_directories(folder);
    WriteFile(folder / "config.yaml", "general:\n  log_directory: logs\n  database_url: '" + url + "'\n" + rules +
                                          "inputs:\n  kafka:\n    brokers: " + kafka->Brokers() + "\n    topics: [" +
                                          topic + "]\n    group: " + group +
                                          "\n    options: {session.timeout.ms: " +
                                          std::to_string(sessionMilliseconds) + "}\n");
    return std::make_unique<Program>(
        std::vector<std::string>{"run", "--foreground", "--config", (folder / "config.yaml").string()}, folder);
  };
  // The reference: one instance reads everything into an SQLite archive.
  {
    auto one = instance(work / "one", "one", "sqlite:archive.db");
    ASSERT_TRUE(Eventually([&] { return CountOrMinusOne(work / "one" / "archive.db", "SELECT count(*) FROM syslog_messages") == count; }, 120s))
        << one->Err();
    one->Signal(SIGTERM);
    ASSERT_EQ(one->Wait(), 0) << one->Err();
  }
  auto a = instance(work / "a", "group", Url());
  auto b = instance(work / "b", "group", Url(), 3000);
  auto c = instance(work / "c", "group", Url());
  ASSERT_TRUE(Eventually([&] { return Rows() >= count / 4; }, 120s)) << b->Err();
  b->Signal(SIGKILL);
  EXPECT_EQ(b->Wait(), 128 + SIGKILL);
  auto d = instance(work / "d", "group", Url());
  ASSERT_TRUE(Eventually([&] { return Rows() == count; }, 120s)) << Rows() << " of " << count << "\n" << a->Err();
  for (Program* p : {a.get(), c.get(), d.get()}) {
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0) << p->Err();
  }
  EXPECT_EQ(Rows(), count);
  EXPECT_EQ(Rows(true), count);
  std::vector<std::string> reference;
  for (const auto& row : Query(work / "one" / "archive.db",
                               "SELECT rule_name || ' ' || source_computer || ' ' || message FROM syslog_messages "
                               "WHERE fired = 1")) {
    reference.push_back(row[0]);
  }
  std::vector<std::string> group = FiredRows();
  std::sort(reference.begin(), reference.end());
  std::sort(group.begin(), group.end());
  EXPECT_GT(reference.size(), 50u);
  std::vector<std::string> missing, extra;
  std::set_difference(reference.begin(), reference.end(), group.begin(), group.end(), std::back_inserter(missing));
  std::set_difference(group.begin(), group.end(), reference.begin(), reference.end(), std::back_inserter(extra));
  EXPECT_TRUE(missing.empty() && extra.empty())
      << missing.size() << " rows fired alone and not in the group, first " << (missing.empty() ? "" : missing[0])
      << "; " << extra.size() << " fired in the group alone, first " << (extra.empty() ? "" : extra[0]);
}

INSTANTIATE_TEST_SUITE_P(Postgresql, KafkaGroupTest, ::testing::Values("postgresql"),
                         [](const auto& info) { return info.param; });

INSTANTIATE_TEST_SUITE_P(Archives, KafkaRunTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace lp::e2e
