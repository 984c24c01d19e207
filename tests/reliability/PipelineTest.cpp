// The path from the inputs to the archive under faults: an archive that
// cannot be opened, inputs that cannot all be read, batches too large for
// memory, slow consumers and signals. Each test runs the built program as a
// user would and reads back what it left; none sleeps to wait.
#include <sys/resource.h>

#include "Fixture.h"
#include "Net.h"
#include "Spawn.h"

namespace lp::e2e {
namespace {

constexpr const char* kArchiveAll = "defaults:\n  archive_all: [syslog]\n";

class PipelineTest : public E2eTest {
 protected:
  static std::string SyslogLines(int count, const std::string& tag = "line") {
    std::string text;
    for (int i = 0; i < count; ++i) {
      text += "<13>Dec 10 06:55:46 host1 app: " + tag + "-" + std::to_string(i) + "\n";
    }
    return text;
  }
};

// However the archive fails to open, no row is counted archived: the rows are
// refused, the reason is printed once, and the run fails.
TEST_F(PipelineTest, AnArchiveThatCannotBeOpenedRefusesEveryBatchAndTheRunFails) {
  const struct {
    const char* what;
    std::string url;
    std::function<void(const fs::path&)> arrange;
    const char* reason;
  } cases[] = {
      {"not a database", "sqlite:archive.db",
       [](const fs::path& w) { WriteFile(w / "archive.db", std::string(4096, 'x')); }, "not a database"},
      {"its folder is a file", "sqlite:parent/archive.db",
       [](const fs::path& w) { WriteFile(w / "parent", "a file"); }, "archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(work);
    fs::create_directories(work);
    c.arrange(work);
    WriteFile(work / "config.yaml", "general:\n  log_directory: logs\n  database_url: " + c.url + "\n" + kArchiveAll);
    WriteFile(work / "in.log", SyslogLines(25));
    Result run = RunProgram({"process", "--config", "config.yaml", "--no-progress", "--batch", "10", "in.log"}, work);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(SummaryValue(run.err, "rows archived"), 0) << run.err;
    EXPECT_EQ(SummaryValue(run.err, "rows the archive refused"), 25) << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    // Said once, though each of the three batches tried again.
    const std::string first = run.err.substr(0, run.err.find('\n'));
    EXPECT_EQ(run.err.find(first, first.size()), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace lp::e2e
