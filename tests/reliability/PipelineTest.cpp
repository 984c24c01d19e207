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

// A subfolder that cannot be read is reported and left out; every other file
// of the folder is read, and the run says it missed something.
TEST_F(PipelineTest, AnUnreadableSubfolderIsReportedAndTheOthersAreRead) {
  fs::permissions(work, fs::perms::all);
  WriteFile(work / "logs-in" / "a" / "one.log", SyslogLines(3, "a"));
  WriteFile(work / "logs-in" / "b" / "two.log", SyslogLines(4, "b"));
  WriteFile(work / "logs-in" / "c" / "three.log", SyslogLines(5, "c"));
  for (const auto& entry : fs::recursive_directory_iterator(work / "logs-in")) {
    fs::permissions(entry.path(), fs::perms::all);
  }
  fs::permissions(work / "logs-in" / "b", fs::perms::none);
  Config(kArchiveAll);
  fs::create_directories(work / "logs");
  fs::permissions(work / "logs", fs::perms::all);
  Spawned program({"process", "--config", "config.yaml", "--no-progress", "logs-in"}, work, {.asNobody = true});
  EXPECT_EQ(program.Wait(), 1) << program.Err();
  EXPECT_NE(program.Err().find("logs-in/b: Permission denied"), std::string::npos) << program.Err();
  EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES"), 8) << program.Err();
  fs::permissions(work / "logs-in" / "b", fs::perms::all);
}

// A ready file that cannot be written ends `listen` at once with the reason:
// whoever waits for the file would wait forever.
TEST_F(PipelineTest, AReadyFileThatCannotBeWrittenEndsListen) {
  Config(kArchiveAll);
  Result run = RunProgram({"listen", "--config", "config.yaml", "--udp", "127.0.0.1:0", "--ready-file",
                           (work / "missing" / "ready.txt").string()},
                          work);
  EXPECT_NE(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("ready file"), std::string::npos) << run.err;
}

// A stream without line ends (a device of zeros, a broken sender) comes in
// pieces of the longest line; a batch also ends by the bytes it holds, so a
// few pieces make a batch and memory stays bounded.
TEST_F(PipelineTest, ABatchIsBoundedByItsBytes) {
  Config("");
  {
    std::ofstream zeros(work / "zeros.bin", std::ios::binary);
  }
  fs::resize_file(work / "zeros.bin", 32u << 20);  // sparse: reads as zeros
  Result run = RunProgram({"process", "--config", "config.yaml", "--no-progress", "zeros.bin"}, work);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(SummaryValue(run.err, "rows"), 4) << run.err;  // 8 MiB pieces
  const size_t at = run.err.find(" in ");
  ASSERT_NE(at, std::string::npos) << run.err;
  EXPECT_GE(std::stoi(run.err.substr(at + 4)), 2) << run.err;
}

// `tail -F file | logicprocessor process -`: rows read from a pipe that then
// pauses go to the archive within --batch-ms, not at the end of the input.
TEST_F(PipelineTest, RowsFromAPausingPipeAreHandedOverWithinBatchMs) {
  Config(kArchiveAll);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const std::string program = LP_HOST_PROGRAM, dir = work.string();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[0], 0);
    close(pipeFds[0]);
    close(pipeFds[1]);
    const int out = open("/dev/null", O_WRONLY);
    dup2(out, 1);
    dup2(out, 2);
    if (chdir(dir.c_str()) != 0) _exit(121);
    execl(program.c_str(), program.c_str(), "process", "--config", "config.yaml", "--no-progress", "--batch-ms",
          "50", "-", nullptr);
    _exit(124);
  }
  close(pipeFds[0]);
  const std::string lines = SyslogLines(3);
  ASSERT_EQ(write(pipeFds[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  // The pipe stays open: the rows must be stored all the same.
  EXPECT_TRUE(Eventually([&] { return CountOrMinusOne(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES") == 3; }));
  close(pipeFds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Web servers beyond the processors kept at once: the least recently used is
// released and made again when its server comes back, so a log naming more
// servers than the engine has processor ids is read to its end, and so is
// the next input.
TEST_F(PipelineTest, IdleW3cProcessorsAreReleasedAndEveryRowIsProcessed) {
  WriteFile(work / "config.yaml",
            "general:\n  log_directory: logs\n  debug_logging: true\n  database_url: sqlite:archive.db\n"
            "defaults:\n  archive_all: [w3c]\n");
  std::string log = "#Software: test\n#Fields: date time s-computername cs-method cs-uri-stem sc-status\n";
  for (int pass = 0; pass < 2; ++pass) {
    for (int server = 0; server < 10; ++server) {
      log += "2026-12-10 06:55:46 web" + std::to_string(server) + " GET /p" + std::to_string(pass) + " 200\n";
    }
  }
  WriteFile(work / "servers.log", log);
  WriteFile(work / "next.log", SyslogLines(2));
  // On several engine threads, each releases its own processors only (another's may be in use).
  for (const char* threads : {"3", "1"}) {
    SCOPED_TRACE(std::string("--threads ") + threads);
    fs::remove(Archive());
    fs::remove_all(work / "logs");
    Result run = RunProgram({"process", "--config", "config.yaml", "--no-progress", "--w3c-processors", "4",
                             "--threads", threads, "servers.log", "next.log"},
                            work);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM W3CELF_ENTRIES"), 20);
    EXPECT_EQ(SummaryValue(run.err, "rows"), 22) << run.err;
  }
  // With 4 kept, each of the 20 server changes made its processor again (10 when none is released).
  const std::string csv = ReadFile(work / "logs" / "LogicProcessor.csv");
  size_t made = 0;
  for (size_t at = csv.find("Creating logic processor instance"); at != std::string::npos;
       at = csv.find("Creating logic processor instance", at + 1)) {
    ++made;
  }
  EXPECT_EQ(made, 21u);  // 20 W3C, 1 syslog
}

// SIGKILL in the middle of a file, then the same command again: the second
// run goes on where the last stored batch ended, so every line is in the
// archive exactly once.
TEST_F(PipelineTest, ARunKilledMidFileGoesOnWhereItStoppedWithoutDuplicates) {
  constexpr int kLines = 150000;
  WriteFile(work / "big.log", SyslogLines(kLines));
  Config(kArchiveAll);
  const std::vector<std::string> command = {"process", "--config", "config.yaml", "--no-progress", "--batch", "1000",
                                            "big.log"};
  {
    Spawned first(command, work);
    ASSERT_TRUE(Eventually([&] {
      return CountOrMinusOne(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES") >= 3000;
    }, 60s)) << first.Err();
    first.Signal(SIGKILL);
    ASSERT_EQ(first.Wait(), 128 + SIGKILL);
  }
  const long long before = QueryNumber(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES");
  ASSERT_LT(before, kLines) << "the run ended before it was killed";
  Result again = RunProgram(command, work);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("going on after byte"), std::string::npos) << again.err;
  EXPECT_EQ(SummaryValue(again.err, "rows"), kLines - before) << again.err;
  EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES"), kLines);
  EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(DISTINCT MESSAGE) FROM SYSLOG_MESSAGES"), kLines);
}

// A file read to its end is not read again; lines added since are; another
// file under the same name is read whole; --restart reads it from the start.
TEST_F(PipelineTest, StoredPositionsPerFileAndRestart) {
  Config(kArchiveAll);
  const auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"process", "--config", "config.yaml", "--no-progress"};
    args.insert(args.end(), extra.begin(), extra.end());
    Result r = RunProgram(args, work);
    EXPECT_EQ(r.status, 0) << r.err;
    return SummaryValue(r.err, "rows");
  };
  WriteFile(work / "a.log", SyslogLines(20, "a"));
  EXPECT_EQ(run({"a.log"}), 20);
  EXPECT_EQ(run({"a.log"}), 0);
  std::ofstream(work / "a.log", std::ios::app) << SyslogLines(3, "more");
  EXPECT_EQ(run({"a.log"}), 3);
  EXPECT_EQ(run({"--restart", "a.log"}), 23);
  WriteFile(work / "a.log", SyslogLines(5, "other"));  // replaced: other first bytes
  EXPECT_EQ(run({"a.log"}), 5);
  EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES"), 20 + 3 + 23 + 5);
  // Standard input has no position: read whole each time.
  Result piped = RunProgram({"process", "--config", "config.yaml", "--no-progress", "-"}, work, SyslogLines(4));
  EXPECT_EQ(SummaryValue(piped.err, "rows"), 4) << piped.err;
}

}  // namespace
}  // namespace lp::e2e
