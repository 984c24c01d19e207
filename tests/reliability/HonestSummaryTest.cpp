// What a run says is what happened: rows that wait in the spool are not
// called archived, and a diagnostic log that cannot be written is in the
// summary; the exit status tells a script which.
#include "Fixture.h"
#include "PgServer.h"

namespace lp::e2e {
namespace {

constexpr const char* kArchiveAll = "defaults:\n  archive_all: [syslog]\n";

class HonestSummaryTest : public E2eTest {};

TEST_F(HonestSummaryTest, RowsInTheSpoolAreNotCalledArchived) {
  lp::testing::PgServer server;
  WriteFile(work / "config.yaml",
            "general:\n  log_directory: logs\n  database_url: '" + server.Url() + "'\n" + kArchiveAll);
  std::string lines;
  for (int i = 0; i < 5; ++i) lines += "<13>Dec 10 06:55:46 h app: spooled-" + std::to_string(i) + "\n";
  server.Stop("fast");

  const Result down = RunProgram({"process", "--config", "config.yaml", "--no-progress", "-"}, work, lines);
  EXPECT_EQ(down.status, 3) << down.err;
  EXPECT_EQ(SummaryValue(down.err, "rows archived"), 0) << down.err;
  EXPECT_EQ(SummaryValue(down.err, "rows that went to the spool"), 5) << down.err;
  EXPECT_EQ(SummaryValue(down.err, "rows waiting in the spool"), 5) << down.err;

  // The server back: the next run's store sends the spooled rows first and
  // leaves nothing waiting.
  server.Start();
  const Result up = RunProgram({"process", "--config", "config.yaml", "--no-progress", "-"}, work,
                               "<13>Dec 10 06:55:46 h app: after\n");
  EXPECT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(SummaryValue(up.err, "rows waiting in the spool"), -1) << up.err;  // no such line
  EXPECT_EQ(SummaryValue(up.err, "rows archived"), 1) << up.err;
  EXPECT_EQ(server.Value("SELECT count(*) FROM syslog_messages WHERE message LIKE 'spooled-%'"), "5");
}

TEST_F(HonestSummaryTest, ADiagnosticLogThatCannotBeMadeIsInTheSummary) {
  WriteFile(work / "not-a-folder", "a file\n");
  WriteFile(work / "config.yaml",
            "general:\n  log_directory: not-a-folder/logs\n  database_url: sqlite:archive.db\n" + std::string(kArchiveAll));
  const Result r = RunProgram({"process", "--config", "config.yaml", "--no-progress", "-"}, work,
                              "<13>Dec 10 06:55:46 h app: x\n");
  EXPECT_EQ(r.status, 0) << r.err;  // the rows are stored all the same
  EXPECT_EQ(SummaryValue(r.err, "rows archived"), 1) << r.err;
  const size_t summary = r.err.find("lines read:");
  ASSERT_NE(summary, std::string::npos) << r.err;
  EXPECT_NE(r.err.find("diagnostic log: not written (cannot make the log directory", summary), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace lp::e2e
