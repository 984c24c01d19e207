// The journal read by `logicprocessor run`: entries written by the test into
// a journal folder of its own (through systemd-journal-remote, from the
// journal's export format), never the machine's journal. Each entry's fields
// land in the syslog row's columns; a restart after SIGKILL goes on from the
// saved cursor, no entry lost and none twice.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <set>

#include "Fixture.h"
#include "ServiceSupport.h"

namespace lp::e2e {
namespace {

constexpr const char* kJournalRemote = "/lib/systemd/systemd-journal-remote";

struct Entry {
  std::vector<std::pair<std::string, std::string>> fields;
};

class JournalTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    ASSERT_TRUE(fs::exists(kJournalRemote)) << kJournalRemote << " is missing: run scripts/setup.sh";
    fs::create_directories(work / "journal");
  }

  // Appends `entries` to journal/test.journal, as a journal writer would.
  void Write(const std::vector<Entry>& entries) {
    std::string text;
    for (const Entry& entry : entries) {
      ++sequence;
      text += "__REALTIME_TIMESTAMP=" + std::to_string(1700000000000000ull + sequence * 1000000) + "\n";
      text += "__MONOTONIC_TIMESTAMP=" + std::to_string(sequence * 1000) + "\n";
      text += "_BOOT_ID=0123456789abcdef0123456789abcdef\n";
      for (const auto& [name, value] : entry.fields) {
        if (value.find('\n') == std::string::npos) {
          text += name + "=" + value + "\n";
          continue;
        }
        // The export format's binary form: the name, a 64-bit little-endian length, the bytes.
        text += name + "\n";
        const uint64_t length = value.size();
        char bytes[8];
        std::memcpy(bytes, &length, 8);
        text.append(bytes, 8);
        text += value + "\n";
      }
      text += "\n";
    }
    WriteFile(work / "entries.export", text);
    std::string output = "--output=" + (work / "journal" / "test.journal").string();
    std::string input = (work / "entries.export").string();
    std::string program = kJournalRemote;
    char* argv[] = {program.data(), output.data(), input.data(), nullptr};
    const std::string errors = (work / "journal-remote.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, kJournalRemote, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(errors);
  }

  // Entries with only a message, each also remembered as written.
  void WriteMessages(const std::vector<std::string>& messages) {
    std::vector<Entry> entries;
    for (const std::string& m : messages) {
      entries.push_back({{{"_HOSTNAME", "h1"}, {"SYSLOG_IDENTIFIER", "app"}, {"MESSAGE", m}}});
      written.insert(m);
    }
    Write(entries);
  }

  void ExpectAllArchived(Program& run) {
    std::multiset<std::string> archived;
    EXPECT_TRUE(Eventually([&] { return (archived = ArchivedMessages(Archive())) == written; }, 60s))
        << archived.size() << " archived of " << written.size() << " written\n" << run.Err();
  }

  std::string Cursor() { return ReadFile(work / "logs" / "LogicProcessor-journal-cursor.txt"); }

  uint64_t sequence = 0;
  std::multiset<std::string> written;
};

TEST_F(JournalTest, FieldsBecomeTheSyslogRowInLocalTime) {
  setenv("TZ", "XYZ-2", 1);  // two hours east of UTC: the row's time is local time
  Write({
      {{{"_HOSTNAME", "web01"}, {"SYSLOG_IDENTIFIER", "sshd"}, {"_COMM", "sshd-session"}, {"PRIORITY", "4"},
        {"SYSLOG_FACILITY", "10"}, {"_PID", "4242"}, {"MESSAGE", "Failed password for root from 203.0.113.9"}}},
      // No identifier: the command's name; the sender's own time wins over the journal's.
      {{{"_HOSTNAME", "web01"}, {"_COMM", "cron"}, {"SYSLOG_PID", "77"}, {"_PID", "78"}, {"PRIORITY", "6"},
        {"_SOURCE_REALTIME_TIMESTAMP", "1600000000250000"}, {"MESSAGE", "first line\nsecond line"}}},
      // No priority, a facility out of range, no message at all: still a row.
      {{{"_HOSTNAME", "db01"}, {"SYSLOG_IDENTIFIER", "kernel"}, {"SYSLOG_FACILITY", "99"},
        {"MESSAGE_ID", "fc2e22bc6ee647b6b90729ab34a250b1"}}},
  });
  Config("defaults:\n  archive_all: [syslog]\ninputs:\n  journal:\n    directory: journal\n");
  Program run({"run", "--config", "config.yaml"}, work);
  const std::string sql =
      "SELECT DATE, SOURCE_COMPUTER, FACILITY, SEVERITY, PROGRAM, PROCESS_ID, MESSAGE_ID, MESSAGE, SYSLOG_FORMAT "
      "FROM SYSLOG_MESSAGES ORDER BY DATE";
  std::vector<std::vector<std::string>> rows;
  ASSERT_TRUE(Eventually([&] {
    try {
      rows = Query(Archive(), sql);
    } catch (const std::exception&) {
    }
    return rows.size() == 3;
  }, 60s)) << run.Err();
  const std::vector<std::vector<std::string>> expected = {
      {"2020-09-13 14:26:40.250000000", "web01", "-1", "6", "cron", "77", "", "first line\nsecond line", "3"},
      {"2023-11-15 00:13:21.000000000", "web01", "10", "4", "sshd", "4242", "",
       "Failed password for root from 203.0.113.9", "3"},
      {"2023-11-15 00:13:23.000000000", "db01", "-1", "-1", "kernel", "", "fc2e22bc6ee647b6b90729ab34a250b1", "",
       "3"},
  };
  EXPECT_EQ(rows, expected);
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(), 0) << run.Err();
}

TEST_F(JournalTest, ARestartGoesOnFromTheSavedCursor) {
  Config("defaults:\n  archive_all: [syslog]\ninputs:\n  journal:\n    directory: journal\n");
  WriteMessages({"one", "two", "three"});
  {
    Program run({"run", "--config", "config.yaml"}, work);
    ExpectAllArchived(run);
    WriteMessages({"written while it runs"});
    ExpectAllArchived(run);
    // Killed once the cursor names the last entry stored.
    EXPECT_TRUE(Eventually([&] { return Cursor().find(";i=4;") != std::string::npos; })) << Cursor();
    run.Signal(SIGKILL);
    run.Wait();
  }
  WriteMessages({"while down", "also while down"});
  Program again({"run", "--config", "config.yaml", "--foreground"}, work);
  ExpectAllArchived(again);
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(), 0) << again.Err();
  EXPECT_EQ(SummaryValue(again.Err(), "journal entries"), 2) << again.Err();  // the new ones alone
  // After SIGTERM the cursor names the last entry: a third start reads nothing again.
  EXPECT_NE(Cursor().find(";i=6;"), std::string::npos) << Cursor();
}

TEST_F(JournalTest, StartAtEndSkipsWhatWasThereAndAMissingJournalEndsTheRun) {
  Write({{{{"MESSAGE", "before the start"}}}});
  Config("defaults:\n  archive_all: [syslog]\ninputs:\n  journal: {directory: journal, start: end}\n");
  {
    Program run({"run", "--config", "config.yaml", "--ready-file", "ready"}, work);
    ASSERT_TRUE(Eventually([&] { return fs::exists(work / "ready"); })) << run.Err();
    WriteMessages({"after the start"});
    ExpectAllArchived(run);
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(), 0) << run.Err();
  }
  Config("defaults:\n  archive_all: [syslog]\ninputs:\n  journal: {files: [no-such.journal]}\n");
  const Result missing = RunProgram({"run", "--config", "config.yaml"}, work);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot open the journal files"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace lp::e2e
