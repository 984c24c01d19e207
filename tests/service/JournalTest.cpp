// The journal read by `logicprocessor run`: entries written by the test into
// a journal folder of its own (through systemd-journal-remote, from the
// journal's export format), never the machine's journal. Each entry's fields
// land in the syslog row's columns; a restart after SIGKILL goes on from the
// saved cursor, no entry lost and none twice.
#include <gtest/gtest.h>

#include <set>

#include "Fixture.h"
#include "JournalFiles.h"
#include "ServiceSupport.h"

namespace lp::e2e {
namespace {

class JournalTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    ASSERT_TRUE(fs::exists(kJournalRemote)) << kJournalRemote << " is missing: run scripts/setup.sh";
    fs::create_directories(work / "journal");
  }

  // Appends `entries` to journal/test.journal, as a journal writer would.
  void Write(const std::vector<JournalEntry>& entries) {
    std::string error;
    ASSERT_TRUE(AppendToJournal(work, work / "journal" / "test.journal", entries, sequence, error)) << error;
  }

  // Entries with only a message, each also remembered as written.
  void WriteMessages(const std::vector<std::string>& messages) {
    std::vector<JournalEntry> entries;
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

// match: the values of one field or'd, different fields and'ed, as journalctl reads them.
TEST_F(JournalTest, MatchesKeepOnlyTheEntriesTheyName) {
  const auto entry = [](const char* unit, const char* priority, const std::string& message) {
    return JournalEntry{{{"_SYSTEMD_UNIT", unit}, {"PRIORITY", priority}, {"MESSAGE", message}}};
  };
  Write({entry("ssh.service", "4", "ssh warning"), entry("ssh.service", "6", "ssh info"),
         entry("cron.service", "4", "cron warning"), entry("nginx.service", "3", "nginx error"),
         entry("other.service", "3", "other error")});
  written = {"ssh warning", "nginx error"};
  Config("defaults:\n  archive_all: [syslog]\ninputs:\n  journal:\n    directory: journal\n"
         "    match: [_SYSTEMD_UNIT=ssh.service, _SYSTEMD_UNIT=nginx.service, PRIORITY=4, PRIORITY=3]\n");
  Program run({"run", "--config", "config.yaml"}, work);
  ExpectAllArchived(run);
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(), 0) << run.Err();
  EXPECT_EQ(ArchivedMessages(Archive()), written);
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
