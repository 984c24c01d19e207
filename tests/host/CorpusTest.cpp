// The parsers on the public log samples of ../shared/corpus (real files from
// other projects, read in place and never copied here). Skipped when the
// folder is absent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "TestTime.h"
#include "parse/LineReader.h"
#include "parse/SyslogParser.h"
#include "parse/W3cParser.h"

namespace lp::host {
namespace {

namespace fs = std::filesystem;

// LP_CORPUS_DIR is taken as it stands. Without it the path is built from LP_SOURCE_DIR, or from
// "." when that is unset too, so the default then depends on the directory the tests are started
// in.
fs::path CorpusDir() {
  if (const char* dir = std::getenv("LP_CORPUS_DIR")) return dir;
  const char* source = std::getenv("LP_SOURCE_DIR");
  return fs::path(source != nullptr ? source : ".") / ".." / "shared" / "corpus";
}

// Calls `onLine` for every line of the corpus file `name`; returns the number of lines.
size_t ForEachLine(const std::string& name, const std::function<void(std::string_view)>& onLine) {
  fs::path path = CorpusDir() / name;
  int fd = open(path.c_str(), O_RDONLY);
  // EXPECT records the failure but does not stop, and ASSERT cannot be used in a function that
  // returns a value. Hence the explicit return: the 0 also fails the caller's line count.
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return 0;
  LineReader reader(fd);
  std::string_view line;
  size_t count = 0;
  while (reader.Next(line)) {
    ++count;
    onLine(line);
  }
  // Compares raw bytes, line endings included, with the size on disk, so a reader that stops early
  // is noticed even if the line count happens to fit.
  EXPECT_EQ(reader.BytesRead(), fs::file_size(path));
  close(fd);
  return count;
}

class CorpusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running. The check is for the folder alone: if the
    // folder is there but one file is not, the test fails in ForEachLine instead of being skipped.
    if (!fs::is_directory(CorpusDir())) GTEST_SKIP() << "no corpus at " << CorpusDir();
  }
  testing::ScopedTimeZone tz{"UTC0"};
};

// Counts for one syslog file. Reading a map with [] yields 0 for a key that was never counted, so
// a test can expect 0 of a format, and a misspelt host shows up as 0 instead of an error.
struct SyslogTally {
  size_t blank = 0;
  std::map<SyslogFormat, size_t> formats;
  std::map<std::string, size_t> hosts;
  std::map<std::string, size_t> programs;
  size_t withTimestamp = 0;
  std::map<std::string, size_t> messageHits;
};

// Runs the whole file through one parser and one reused record. Blank lines are counted apart and
// never parsed, so the format counts add up to the number of lines less `blank`.
SyslogTally TallySyslog(const std::string& name, size_t expectedLines,
                        std::initializer_list<std::string> needles = {}) {
  LocalClock clock;
  // RFC 3164 stamps carry no year, so it has to come from somewhere else. A fixed "now" keeps the
  // results the same on whatever day the tests run.
  clock.SetNow(testing::UtcSeconds(2026, 12, 18, 12, 0, 0));
  SyslogParser parser(clock);
  SyslogTally t;
  SyslogRecord r;
  size_t lines = ForEachLine(name, [&](std::string_view line) {
    if (line.empty()) {
      ++t.blank;
      return;
    }
    parser.Parse(line, r);
    ++t.formats[r.format];
    // The fields are copied into string keys, because the next line overwrites `r`.
    ++t.hosts[std::string(r.hostname)];
    ++t.programs[std::string(r.program)];
    if (r.hasTimestamp) ++t.withTimestamp;
    // A line in no known format must still hand on its text as the message. An empty message is
    // accepted for a line whose format was recognised.
    EXPECT_FALSE(r.message.empty() && r.format == SyslogFormat::NotParsed) << line;
    for (const std::string& n : needles) {
      // Counts lines, not occurrences: a line that holds the same needle twice adds one.
      if (r.message.find(n) != std::string_view::npos) ++t.messageHits[n];
    }
  });
  EXPECT_EQ(lines, expectedLines) << name;
  return t;
}

TEST_F(CorpusTest, OpenSshBsdLinesWithoutPriCrlfAndNoFinalNewline) {
  SyslogTally t = TallySyslog("syslog3164_loghub_openssh_2k.log", 2000,
                              {"Failed password", "Invalid user", "POSSIBLE BREAK-IN ATTEMPT"});
  // The count equals the number of lines, so no line was blank or taken for another format.
  EXPECT_EQ(t.formats[SyslogFormat::Rfc3164], 2000u);
  EXPECT_EQ(t.hosts["LabSZ"], 2000u);
  EXPECT_EQ(t.programs["sshd"], 2000u);
  EXPECT_EQ(t.withTimestamp, 2000u);
  EXPECT_EQ(t.messageHits["Failed password"], 520u);
  EXPECT_EQ(t.messageHits["POSSIBLE BREAK-IN ATTEMPT"], 85u);
}

TEST_F(CorpusTest, LinuxMessagesWithOddTags) {
  SyslogTally t = TallySyslog("syslog3164_loghub_linux_2k.log", 2000);
  EXPECT_EQ(t.formats[SyslogFormat::Rfc3164], 2000u);
  EXPECT_EQ(t.hosts["combo"], 2000u);
  EXPECT_EQ(t.programs["ftpd"], 916u);
  // The part in parentheses belongs to the program name, so "sshd" alone would be a different key.
  EXPECT_EQ(t.programs["sshd(pam_unix)"], 677u);
  EXPECT_EQ(t.programs["su(pam_unix)"], 172u);
  EXPECT_EQ(t.programs["kernel"], 76u);
  EXPECT_EQ(t.programs[""], 8u);  // "syslogd 1.4.1: restart." and "-- root[2421]: ..."
}

// 121 + 33 parsed lines and 1 blank make the 155 lines. "charon" is found in all 154 parsed ones,
// whichever format they use, while the two hosts split them 121 to 33 just as the formats do.
TEST_F(CorpusTest, StrongSwanInBothFormatsNormalisesToTheSameFields) {
  SyslogTally t = TallySyslog("rfc5424_crowdsec_strongswan_charon.log", 155);
  EXPECT_EQ(t.formats[SyslogFormat::Rfc5424], 121u);
  EXPECT_EQ(t.formats[SyslogFormat::Rfc3164], 33u);
  EXPECT_EQ(t.blank, 1u);
  EXPECT_EQ(t.programs["charon"], 154u);
  EXPECT_EQ(t.hosts["exmaple.com"], 121u);
  EXPECT_EQ(t.hosts["pfSense"], 33u);
}

TEST_F(CorpusTest, MixedStreamTellsFormatsApartPerLine) {
  SyslogTally t = TallySyslog("mixed_5424_3164_crowdsec.log", 63);
  EXPECT_EQ(t.formats[SyslogFormat::Rfc5424], 29u);
  EXPECT_EQ(t.formats[SyslogFormat::Rfc3164], 30u);
  // 29 + 30 + 0 parsed lines and 4 blank ones account for all 63.
  EXPECT_EQ(t.formats[SyslogFormat::NotParsed], 0u);
  EXPECT_EQ(t.blank, 4u);
  EXPECT_EQ(t.programs["sshd-session"], 1u);
  EXPECT_EQ(t.programs["filterlog"], 14u);
  EXPECT_EQ(t.hosts["myserver"], 1u);  // the line with an RFC 3339 stamp
}

// Counts for one W3C file. `parsed` and `withTimestamp` are subsets of `entries`, and the maps get
// one count per entry, parsed or not.
struct W3cTally {
  size_t blank = 0, directives = 0, entries = 0, parsed = 0, withTimestamp = 0;
  std::map<std::string, size_t> clientIps, statuses, computers, stems;
};

// One parser reads the whole file, because a #Fields directive decides how the entries after it
// are split into columns.
W3cTally TallyW3c(const std::string& name, size_t expectedLines) {
  LocalClock clock;
  W3cParser parser(clock);
  W3cTally t;
  W3cRecord r;
  size_t lines = ForEachLine(name, [&](std::string_view line) {
    switch (parser.Parse(line, r)) {
      // These returns leave the lambda, not just the switch, so the tallies below see entries and
      // nothing else.
      case W3cParser::LineKind::Blank: ++t.blank; return;
      case W3cParser::LineKind::Directive: ++t.directives; return;
      case W3cParser::LineKind::Entry: break;
    }
    ++t.entries;
    if (r.parsed) ++t.parsed;
    if (r.hasTimestamp) ++t.withTimestamp;
    // Entries that did not parse are tallied too, so a field without text is counted under the
    // empty key.
    ++t.clientIps[std::string(r.Text(W3cText::ClientIp))];
    ++t.statuses[std::to_string(r.Integer(W3cInteger::Status))];
    ++t.computers[std::string(r.Text(W3cText::ComputerName))];
    ++t.stems[std::string(r.Text(W3cText::UriStem))];
  });
  EXPECT_EQ(lines, expectedLines) << name;
  // Each line is exactly one of the three kinds.
  EXPECT_EQ(t.blank + t.directives + t.entries, lines);
  return t;
}

TEST_F(CorpusTest, IisWithRepeatedHeaders) {
  W3cTally t = TallyW3c("w3c_lnav_iis85_repeated_headers.log", 254);
  EXPECT_EQ(t.directives, 44u);
  EXPECT_EQ(t.entries, 210u);
  EXPECT_EQ(t.parsed, 210u);
  EXPECT_EQ(t.withTimestamp, 210u);
  EXPECT_EQ(t.clientIps["183.60.244.30"], 192u);
  EXPECT_EQ(t.statuses["404"], 202u);
  // 202 + 8 covers all 210 entries, so no other status was read.
  EXPECT_EQ(t.statuses["200"], 8u);
}

TEST_F(CorpusTest, IisFieldsChangingTwiceAndMismatchedEntries) {
  W3cTally t = TallyW3c("w3c_beats_iis10_fields_change.log", 17);
  EXPECT_EQ(t.directives, 12u);
  EXPECT_EQ(t.entries, 5u);
  EXPECT_EQ(t.parsed, 3u);  // the last two have fewer values than the last #Fields
  EXPECT_EQ(t.computers["MACHINE-NAME"], 1u);
  EXPECT_EQ(t.computers[""], 4u);  // the mismatched entries name no computer ("GET" is a method)
  EXPECT_EQ(t.stems["/"], 3u);
  // All five entries have a time although three parsed: a mismatch in the number of values does
  // not cost an entry its timestamp.
  EXPECT_EQ(t.withTimestamp, 5u);
}

TEST_F(CorpusTest, HttpErrorLogWithFullUri) {
  W3cTally t = TallyW3c("w3c_beats_httperr.log", 8);
  EXPECT_EQ(t.entries, 4u);
  EXPECT_EQ(t.parsed, 4u);
  EXPECT_EQ(t.stems["/qos/1kbfile.txt"], 1u);
  EXPECT_EQ(t.stems[""], 1u);  // the Timer_MinBytesPerSecond entry is almost all "-"
  EXPECT_EQ(t.statuses["503"], 1u);
  EXPECT_EQ(t.statuses["-1"], 1u);
}

TEST_F(CorpusTest, EdgeFiles) {
  // In each row directives + blank + entries gives lines, as in 4 + 3 + 3 = 10 for file 3. File 5
  // has the one entry that does not parse, yet its timestamp is still expected.
  const struct {
    const char* file;
    size_t lines, directives, blank, entries, parsed, withTimestamp;
  } cases[] = {
      {"w3c_edge/lnav_logfile_w3c.0.log", 5, 4, 0, 1, 1, 1},
      {"w3c_edge/lnav_logfile_w3c.1.log", 7, 6, 0, 1, 1, 1},
      {"w3c_edge/lnav_logfile_w3c.2.log", 22, 8, 0, 14, 14, 14},
      {"w3c_edge/lnav_logfile_w3c.3.log", 10, 4, 3, 3, 3, 3},
      {"w3c_edge/lnav_logfile_w3c.4.log", 6, 4, 0, 2, 2, 2},
      {"w3c_edge/lnav_logfile_w3c.5.log", 2, 1, 0, 1, 0, 1},
      {"w3c_edge/lnav_logfile_w3c.6.log", 5, 4, 0, 1, 1, 1},
  };
  for (const auto& c : cases) {
    W3cTally t = TallyW3c(c.file, c.lines);
    EXPECT_EQ(t.directives, c.directives) << c.file;
    EXPECT_EQ(t.blank, c.blank) << c.file;
    EXPECT_EQ(t.entries, c.entries) << c.file;
    EXPECT_EQ(t.parsed, c.parsed) << c.file;
    EXPECT_EQ(t.withTimestamp, c.withTimestamp) << c.file;
  }
}

}  // namespace
}  // namespace lp::host
