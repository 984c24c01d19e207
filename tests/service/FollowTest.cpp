// Files followed by `logicprocessor run`: growth, rotation by rename,
// copy-and-truncate, deletion, files that appear later, and a SIGKILL with
// lines written while the service was down: every line is in the archive
// exactly once.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "Fixture.h"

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

  std::multiset<std::string> Archived() {
    std::multiset<std::string> messages;
    try {
      for (const auto& row : Query(Archive(), "SELECT MESSAGE FROM SYSLOG_MESSAGES")) messages.insert(row[0]);
    } catch (const std::exception&) {
      // not made yet
    }
    return messages;
  }

  // Waits until the archive holds exactly the lines written so far.
  void ExpectAllArchived(Program& run) {
    const std::multiset<std::string> expected(written.begin(), written.end());
    std::multiset<std::string> archived;
    EXPECT_TRUE(Eventually([&] { return (archived = Archived()) == expected; }, 60s))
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

}  // namespace
}  // namespace lp::e2e
