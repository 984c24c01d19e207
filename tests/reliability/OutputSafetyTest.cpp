// What the program writes must harm nothing else: --alerts never destroys a
// file that is not an alert file, and no hostile text reaches a terminal.
#include "Fixture.h"

namespace lp::e2e {
namespace {

// No rule is defined here, so runs with this configuration archive each syslog row and have
// nothing that could raise an alert.
constexpr const char* kArchiveAll = "defaults:\n  archive_all: [syslog]\n";
// The rule fires only on a message containing "boom", and its `network` action gives the alert
// whose type the replacement test looks for.
constexpr const char* kAlertRule = R"(defaults:
  rules: [r]
rules:
  - name: r
    kind: syslog
    alert_level: 2
    filter: MESSAGE contains "boom"
    actions:
      archive: true
      network: {users: [ops]}
)";

class OutputSafetyTest : public E2eTest {
 protected:
  // Looks only at the top level of `work`. `rfind(..., 0)` can match at position 0 alone, so it is
  // a prefix test: for "alerts.xml" it finds "alerts.xml.tmp" but not "alerts.xml" itself, because
  // of the added dot.
  std::vector<std::string> TempFilesBeside(const std::string& name) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(work)) {
      const std::string file = entry.path().filename().string();
      if (file.rfind(name + ".", 0) == 0) found.push_back(file);
    }
    return found;
  }
};

TEST_F(OutputSafetyTest, AlertsNeverOverwriteTheArchiveAnInputOrAnotherFile) {
  Config(kArchiveAll);
  WriteFile(work / "in.log", "<13>Dec 10 06:55:46 h app: one\n<13>Dec 10 06:55:46 h app: two\n");
  // Has to run before the cases: it makes the archive they aim at and stores the two rows counted
  // at the end.
  ASSERT_EQ(RunProgram({"process", "--config", "config.yaml", "--no-progress", "in.log"}, work).status, 0);
  WriteFile(work / "notes.txt", "my notes\n");

  // In `extra`, index 1 is the alert target, which also labels a failure. "archive.db-wal" is
  // SQLite's write-ahead log, part of the database though its name differs, and "./in.log" is the
  // input under another spelling, which a plain comparison of names would miss.
  const struct {
    std::vector<std::string> extra;
    std::string message;
  } cases[] = {
      {{"--alerts", "archive.db", "in.log"}, "archive.db is the archive"},
      {{"--alerts", "archive.db-wal", "in.log"}, "is the archive"},
      {{"--alerts", "in.log", "in.log"}, "in.log is an input of this run"},
      {{"--alerts", "./in.log", "in.log"}, "is an input of this run"},
      {{"--alerts", "notes.txt", "in.log"}, "notes.txt exists and does not hold alerts"},
      {{"--alerts", "logs/LogicProcessor.csv", "in.log"}, "is the diagnostic log"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"process", "--config", "config.yaml", "--no-progress"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Result r = RunProgram(args, work);
    // Status 2 sets a refused command line apart from 1, the status of a run that started and then
    // failed.
    EXPECT_EQ(r.status, 2) << c.extra[1] << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // The messages alone would not show that a target was spared, so the contents are read back too.
  // The count also needs archive.db to be a readable database still.
  EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES"), 2);
  EXPECT_EQ(Lines(work / "in.log").size(), 2u);
  EXPECT_EQ(ReadFile(work / "notes.txt"), "my notes\n");
}

TEST_F(OutputSafetyTest, AnAlertFileIsReplacedWholeWhenTheRunEnds) {
  Config(kAlertRule);
  WriteFile(work / "in.log", "<13>Dec 10 06:55:46 h app: boom\n");
  // Unlike notes.txt above, this file already holds an alert, so it may be replaced. Old and new
  // alert share the type, so only the text "old" tells them apart.
  WriteFile(work / "alerts.xml", "<alert type=\"network\">old</alert>\n");
  const Result r = RunProgram({"process", "--config", "config.yaml", "--no-progress", "--alerts", "alerts.xml", "in.log"},
                              work);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string alerts = ReadFile(work / "alerts.xml");
  EXPECT_EQ(alerts.find(">old<"), std::string::npos) << alerts;
  EXPECT_NE(alerts.find("<alert type=\"network\""), std::string::npos) << alerts;
  EXPECT_TRUE(TempFilesBeside("alerts.xml").empty());
}

TEST_F(OutputSafetyTest, ExplainAndTheSummaryEscapeControlCharacters) {
  Config(kArchiveAll);
  // ESC [2J clears a terminal and ESC ]0;...BEL sets its title. The text holds no space, so it can
  // be part of a host name, which ends at the first one.
  const std::string hostile = "\x1b[2J\x1b]0;owned\a";
  const Result explain = RunProgram({"explain", "--config", "config.yaml", "<13>Dec 10 06:55:46 h" + hostile + " app: x" + hostile},
                                    work);
  ASSERT_EQ(explain.status, 0) << explain.err;
  EXPECT_EQ(explain.out.find('\x1b'), std::string::npos) << explain.out;
  EXPECT_EQ(explain.out.find('\a'), std::string::npos) << explain.out;
  // Dropping the bytes would satisfy the two checks above; this one requires them to stay visible,
  // ESC as \x1B and BEL as \x07.
  EXPECT_NE(explain.out.find("\\x1B[2J\\x1B]0;owned\\x07"), std::string::npos) << explain.out;

  // replay shows rows of the logs as examples.
  WriteFile(work / "old.yaml", "rules:\n  - {name: r, kind: syslog, alert_level: 1}\ndefaults:\n  rules: [r]\n");
  // Without rule `r` the hostile row no longer alerts, so the two configurations disagree on it
  // and replay has a reason to show it.
  WriteFile(work / "new.yaml", "rules: []\n");
  WriteFile(work / "hostile.log", "<13>Dec 10 06:55:46 h app: x" + hostile + "\n");
  const Result replay = RunProgram({"replay", "--config", "old.yaml", "--against", "new.yaml", "hostile.log"}, work);
  ASSERT_EQ(replay.status, 0) << replay.out << replay.err;
  EXPECT_NE(replay.out.find("x\\x1B[2J"), std::string::npos) << replay.out;
  EXPECT_EQ(replay.out.find('\x1b'), std::string::npos) << replay.out;

  // Here only the host name is hostile, and the summary is looked for on standard error, not
  // standard output.
  const Result process = RunProgram({"process", "--config", "config.yaml", "--no-progress", "-"}, work,
                                    "<13>Dec 10 06:55:46 h" + hostile + " app: x\n");
  ASSERT_EQ(process.status, 0) << process.err;
  EXPECT_EQ(process.err.find('\x1b'), std::string::npos) << process.err;
  EXPECT_NE(process.err.find("h\\x1B[2J"), std::string::npos) << process.err;
}

// A folder is read for its logs: the configuration, a README or a script
// beside them are not taken for syslog lines (and said so); with --kind, only
// the logs of that kind.
TEST_F(OutputSafetyTest, AFolderIsReadForItsLogsOnly) {
  Config(kArchiveAll);
  WriteFile(work / "logs-in" / "auth.log", "<13>Dec 10 06:55:46 h sshd: one\nDec 10 06:55:47 h sshd: two\n");
  WriteFile(work / "logs-in" / "u_ex240101.log", "#Fields: date time cs-uri-stem\n2024-01-01 00:00:00 /a\n");
  WriteFile(work / "logs-in" / "config.yaml", "general:\n  log_directory: logs\n");
  WriteFile(work / "logs-in" / "README.md", "# Logs\n\nCopied from the servers.\n");
  WriteFile(work / "logs-in" / "empty.log", "");
  const Result all = RunProgram({"process", "--config", "config.yaml", "--no-progress", "logs-in"}, work);
  EXPECT_EQ(all.status, 0) << all.err;
  // Two syslog lines, one without a priority, plus one W3C row: 2 + 1 = 3. The #Fields line is no
  // row and empty.log adds none.
  EXPECT_EQ(SummaryValue(all.err, "rows"), 3) << all.err;
  EXPECT_NE(all.err.find("config.yaml: not read, it does not look like a log"), std::string::npos) << all.err;
  EXPECT_NE(all.err.find("README.md: not read"), std::string::npos) << all.err;
  EXPECT_EQ(all.err.find("auth.log: not read"), std::string::npos) << all.err;

  // `--restart` is needed because the run before read the W3C log to its end; going on from the
  // stored position would give 0 rows, not 1.
  const Result w3c = RunProgram({"process", "--config", "config.yaml", "--no-progress", "--restart", "--kind", "w3c", "logs-in"}, work);
  EXPECT_EQ(w3c.status, 0) << w3c.err;
  EXPECT_EQ(SummaryValue(w3c.err, "rows"), 1) << w3c.err;
  EXPECT_NE(w3c.err.find("auth.log: not read, it does not look like a W3C log"), std::string::npos) << w3c.err;

  // Named on the command line, a file is read whatever it holds.
  const Result named = RunProgram({"process", "--config", "config.yaml", "--no-progress", "logs-in/README.md"}, work);
  // The README has three lines, but the blank one in the middle is not counted as a row.
  EXPECT_EQ(SummaryValue(named.err, "rows"), 2) << named.err;
}

}  // namespace
}  // namespace lp::e2e
