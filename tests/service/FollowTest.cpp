// Files followed by `logicprocessor run`: growth, rotation by rename,
// copy-and-truncate, deletion, files that appear later, and a SIGKILL with
// lines written while the service was down: every line is in the archive
// exactly once. W3C logs keep their #Fields through all of it; /metrics
// tells how far behind each file is.
#include <gtest/gtest.h>

#include <httplib.h>

#include <fstream>
#include <set>

#include "Fixture.h"
#include "ServiceSupport.h"

namespace lp::e2e {
namespace {

class FollowTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    Config("defaults:\n  archive_all: [syslog]\ninputs:\n  files:\n    - path: input/*.log\n");
    fs::create_directories(work / "input");
  }

  // Appends one line per text, each a syslog line whose message is the text.
  void Append(const std::string& file, const std::vector<std::string>& texts, bool truncate = false) {
    std::ofstream out(work / "input" / file, truncate ? std::ios::trunc : std::ios::app);
    for (const std::string& text : texts) {
      out << "<13>Dec 14 10:00:00 h1 app: " << text << "\n";
      written.push_back(text);
    }
  }

  // Waits until the archive holds exactly the lines written so far.
  void ExpectAllArchived(Program& run) {
    const std::multiset<std::string> expected(written.begin(), written.end());
    std::multiset<std::string> archived;
    EXPECT_TRUE(Eventually([&] { return (archived = ArchivedMessages(Archive())) == expected; }, 60s))
        << archived.size() << " archived of " << expected.size() << " written\n" << run.Err();
  }

  // Waits until the saved position of logs/`file` is its whole length.
  void WaitSaved(const std::string& file) {
    const std::string path = (work / "input" / file).string();
    EXPECT_TRUE(Eventually([&] {
      for (const std::string& line : Lines(work / "logs" / "LogicProcessor-positions.txt")) {
        std::istringstream fields(line);
        uint64_t device, inode, offset, hash, length;
        std::string name;
        fields >> device >> inode >> offset >> hash >> length >> std::ws;
        std::getline(fields, name);
        if (name == path && offset == fs::file_size(path)) return true;
      }
      return false;
    }));
  }

  std::vector<std::string> written;
};

TEST_F(FollowTest, EveryLineOnceThroughRotationTruncationDeletionAndAKill) {
  Append("a.log", {"first", "second"});
  {
    Program run({"run", "--config", "config.yaml"}, work);
    ExpectAllArchived(run);
    Append("a.log", {"grown"});
    ExpectAllArchived(run);

    // Rotation by rename: a line written to the old file just before, then the new file.
    Append("a.log", {"last of the old file"});
    fs::rename(work / "input" / "a.log", work / "input" / "a.log.1");
    Append("a.log", {"first of the new file"});
    ExpectAllArchived(run);

    // Copy and truncate, the file written again at once (it may be longer than
    // what was read by the time the follower looks).
    Append("a.log", {"after the truncation, a longer line than before"}, true);
    ExpectAllArchived(run);

    // Deleted, then made again; and a file that appears later.
    fs::remove(work / "input" / "a.log");
    Append("a.log", {"made again"});
    Append("b.log", {"a new file"});
    ExpectAllArchived(run);

    WaitSaved("a.log");
    WaitSaved("b.log");
    run.Signal(SIGKILL);
    run.Wait();
  }
  // Written while the service is down: read at the restart, nothing twice.
  Append("a.log", {"while down"});
  Append("b.log", {"also while down"});
  Program again({"run", "--config", "config.yaml"}, work);
  ExpectAllArchived(again);
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(), 0) << again.Err();
}

// Another writer holds the archive and the queue is tiny (1 MiB in memory, 1
// on disk): a file keeps what the queue has no room for, so the follower
// waits and reads on once the archive is back. Every line is stored once and
// nothing is counted lost.
TEST_F(FollowTest, AFullQueueMakesTheFollowerWaitAndNothingIsLost) {
  Append("a.log", {"before the lock"});
  Program run({"run", "--config", "config.yaml", "--foreground", "--queue-memory", "1", "--queue-disk", "1"}, work);
  ExpectAllArchived(run);
  ArchiveLock locker = LockArchive(Archive());
  ASSERT_TRUE(locker);
  // About 5 MiB of lines, far more than both parts of the queue hold.
  std::vector<std::string> texts;
  for (int i = 0; i < 30000; ++i) texts.push_back("while the archive is held " + std::to_string(i) + std::string(120, 'x'));
  Append("a.log", texts);
  EXPECT_TRUE(Eventually([&] { return run.Err().find("reading the followed files waits") != std::string::npos; }))
      << run.Err();
  locker.reset();  // the lock goes
  ExpectAllArchived(run);
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(), 0) << run.Err();
  const std::string err = run.Err();
  EXPECT_EQ(err.find("refused"), std::string::npos) << err;
  EXPECT_NE(err.find("through the disk queue; peak"), std::string::npos) << err;
  EXPECT_EQ(err.find(" 0 through the disk queue"), std::string::npos) << err;
  // Rows per second are over the time the engine threads were busy, added up.
  std::smatch busy;
  ASSERT_TRUE(std::regex_search(err, busy, std::regex(R"(over the ([0-9.]+) s the engine was busy)"))) << err;
  EXPECT_GT(std::stod(busy[1].str()), 0) << err;
}

TEST_F(FollowTest, StartAtEndReadsOnlyNewLines) {
  Config("defaults:\n  archive_all: [syslog]\ninputs:\n  files:\n    - {path: input/a.log, start: end}\n");
  std::ofstream(work / "input" / "a.log") << "<13>Dec 14 10:00:00 h1 app: before the start\n";
  Program run({"run", "--config", "config.yaml", "--ready-file", "ready"}, work);
  ASSERT_TRUE(Eventually([&] { return fs::exists(work / "ready"); })) << run.Err();
  Append("a.log", {"after the start"});
  ExpectAllArchived(run);
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(), 0) << run.Err();
}

// W3C logs: #Fields changing in the middle of a file, a restart in the middle
// of one (its #Fields are read again from before where it goes on), and a
// rotated file with fields of its own.
TEST_F(FollowTest, W3cLogsKeepTheirFieldsThroughARestartAndARotation) {
  Config("defaults:\n  archive_all: [w3c]\ninputs:\n  files:\n    - {path: input/*.log, kind: w3c}\n"
         "metrics:\n  listen: 127.0.0.1:0\n");
  const auto append = [&](const std::string& text) { std::ofstream(work / "input" / "a.log", std::ios::app) << text; };
  const std::string query =
      "SELECT CS_URI_STEM, SC_STATUS, SOURCE_COMPUTER, PARSED FROM W3CELF_ENTRIES ORDER BY CS_URI_STEM";
  std::vector<std::vector<std::string>> expected;
  const auto expectRows = [&](Program& run) {
    std::vector<std::vector<std::string>> rows;
    EXPECT_TRUE(Eventually([&] {
      try {
        rows = Query(Archive(), query);
      } catch (const std::exception&) {
      }
      return rows == expected;
    }, 60s)) << rows.size() << " rows of " << expected.size() << "\n" << run.Err();
  };
  append("#Software: test server\n#Fields: date time cs-uri-stem sc-status\n2024-01-01 10:00:00 /a-one 200\n"
         "#Fields: date time s-computername cs-uri-stem sc-status\n2024-01-01 10:00:01 web01 /b-two 404\n");
  expected = {{"/a-one", "200", "a", "1"}, {"/b-two", "404", "web01", "1"}};
  {
    Program run({"run", "--config", "config.yaml"}, work);
    expectRows(run);
    WaitSaved("a.log");
    run.Signal(SIGKILL);
    run.Wait();
  }
  append("2024-01-01 10:00:02 web01 /c-three 500\n");
  Program run({"run", "--config", "config.yaml", "--ready-file", "ready", "--foreground"}, work);
  expected.push_back({"/c-three", "500", "web01", "1"});
  expectRows(run);
  fs::rename(work / "input" / "a.log", work / "input" / "a.log.1");
  append("#Fields: date time cs-uri-stem\n2024-01-01 10:00:03 /d-four\n");
  expected.push_back({"/d-four", "-1", "a", "1"});
  expectRows(run);

  // A line not ended yet is read but not handed over: the file is 20 bytes behind.
  append("2024-01-01 10:00:04 ");
  ASSERT_TRUE(Eventually([&] { return fs::exists(work / "ready"); })) << run.Err();
  httplib::Client metrics("127.0.0.1", ReadyPorts(work / "ready")["metrics"]);
  const std::string lag = "logicprocessor_followed_file_unread_bytes{path=\"" + (work / "input" / "a.log").string() + "\"}";
  std::map<std::string, double> samples;
  EXPECT_TRUE(Eventually([&] {
    auto answer = metrics.Get("/metrics");
    if (answer) samples = Samples(answer->body);
    return samples[lag] == 20;
  })) << lag << " = " << samples[lag];
  EXPECT_TRUE(samples.count("logicprocessor_followed_file_idle_seconds{path=\"" + (work / "input" / "a.log").string() + "\"}"));
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(), 0) << run.Err();
  // Since the restart: /c-three, then the new file's #Fields and /d-four (the
  // rename counts as a rotation or a deletion, as the follower happened to see it).
  EXPECT_EQ(SummaryValue(run.Err(), "followed files"), 3) << run.Err();
}

}  // namespace
}  // namespace lp::e2e
