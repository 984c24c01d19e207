// The command line as users of other tools expect it: --version, "did you
// mean", usage mistakes exit 2, the configuration by option, argument or
// environment, help without CLI11's internal notation.
#include "Fixture.h"

namespace lp::e2e {
namespace {

// Adds nothing to the fixture; the derived name puts these tests in a suite of their own, since
// TEST_F takes the suite name from the class.
class ProgramUsageTest : public E2eTest {};

TEST_F(ProgramUsageTest, UsageAndItsExitStatuses) {
  Config("");
  // A row holds one text to find, so --version takes two rows. The newline after 'frobnicate'
  // matters: had a suggestion followed the name, as it does for 'proces', the text would not be
  // found. A configuration file that is missing gives status 1, not the 2 of a usage mistake.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string expected;  // in standard output or error
  } cases[] = {
      {{"--version"}, 0, "logicprocessor 1.0.0\nengine: "},
      {{"--version"}, 0, "liblogicprocessor.so.1.0.0\nSQLite 3."},
      {{"proces", "--config", "config.yaml"}, 2, "unknown command 'proces'; did you mean 'process'?"},
      {{"lisen"}, 2, "did you mean 'listen'?"},
      {{"frobnicate"}, 2, "unknown command 'frobnicate'\n"},
      {{"process", "--config", "config.yaml", "--bogus"}, 2, "--bogus"},
      {{"process", "--config", "config.yaml", "--batch", "0"}, 2, "--batch"},
      {{"listen", "--config", "config.yaml", "--udp", "127.0.0.1:99999"}, 2, "from 1 to 65535"},
      {{"listen", "--config", "config.yaml", "--tcp", "127.0.0.1"}, 2, "the port is missing"},
      {{"listen", "--config", "config.yaml"}, 2, "give --udp, --tcp, --tls or several of them"},
      {{"check"}, 2, "give --config FILE (or set LOGICPROCESSOR_CONFIG)"},
      {{"check", "config.yaml"}, 0, ""},
      {{"check", "--config", "config.yaml"}, 0, ""},
      {{"check", "missing.yaml"}, 1, "missing.yaml"},
      {{"explain", "--config", "config.yaml"}, 2, "line"},
  };
  for (const auto& c : cases) {
    const Result r = RunProgram(c.args, work);
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    EXPECT_EQ(r.status, c.status) << joined << "\n" << r.out << r.err;
    // Both streams are joined, so a row does not say which of them carries the text.
    EXPECT_NE((r.out + r.err).find(c.expected), std::string::npos) << joined << "\n" << r.out << r.err;
  }
}

TEST_F(ProgramUsageTest, TheConfigurationComesFromTheEnvironmentWhenNotGiven) {
  Config("defaults:\n  archive_all: [syslog]\n");
  // Set in the test's own process for both runs to inherit, and removed before the checks: left in
  // place, it would give the bare "check" row above a configuration where that row expects status
  // 2.
  setenv("LOGICPROCESSOR_CONFIG", (work / "config.yaml").c_str(), 1);
  const Result check = RunProgram({"check"}, work);
  const Result process = RunProgram({"process", "--no-progress", "-"}, work, "<13>Dec 10 06:55:46 h app: x\n");
  unsetenv("LOGICPROCESSOR_CONFIG");
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(process.status, 0) << process.err;
  // The stored row shows that archive_all from the named file took effect, which the exit status
  // alone would not.
  EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES WHERE MESSAGE = 'x'"), 1);
}

TEST_F(ProgramUsageTest, HelpShowsDefaultsAndExitStatusesReadably) {
  // The first element spells out its type because the loop deduces the list's element type from
  // it; bare nested braces have none.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"process", "--help"}, {"listen", "--help"}, {"check", "--help"}}) {
    const Result r = RunProgram(args, work);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_NE(r.out.find("Exit status:\n  0 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  2    a usage mistake"), std::string::npos) << r.out;
    // The search is case-sensitive, and the colon in ":INT" keeps a word such as SIGINT from
    // matching.
    for (const char* internal : {"{false}", "{true}", "UINT", ":INT", "TEXT"}) {
      EXPECT_EQ(r.out.find(internal), std::string::npos) << internal << " in\n" << r.out;
    }
  }
}

}  // namespace
}  // namespace lp::e2e
