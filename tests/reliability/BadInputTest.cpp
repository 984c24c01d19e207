// Bad input through the built program: every line becomes a row with its
// text kept (converted, never dropped), counted in the summary, and none
// crashes or hangs the run.
#include <pugixml.hpp>

#include <map>
#include <random>

#include "Fixture.h"
#include "Net.h"

namespace lp::e2e {
namespace {

using namespace std::string_literals;

constexpr const char* kRules = R"(rules:
  - name: every-syslog
    kind: syslog
    alert_level: 1
    actions:
      email: {groups: [g]}
  - name: every-w3c
    kind: w3c
    alert_level: 2
    actions:
      network: {groups: [g]}
defaults:
  rules: [every-syslog, every-w3c]
)";

// Whether `text` is UTF-8 that encodes no surrogate (what the archive must hold).
bool IsCleanUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    uint32_t code = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      code = (code << 6) | (d & 0x3F);
    }
    static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kMin[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// The alert output parsed under one root; the number of alert elements, or
// -1 when it is not well-formed.
int AlertCount(const std::string& output) {
  pugi::xml_document doc;
  const std::string wrapped = "<alerts>" + output + "</alerts>";
  if (!doc.load_buffer(wrapped.data(), wrapped.size())) return -1;
  int count = 0;
  for (pugi::xml_node alert : doc.child("alerts").children("alert")) {
    (void)alert;
    ++count;
  }
  return count;
}

class BadInputTest : public E2eTest {
 protected:
  Result Process(const std::vector<std::string>& inputs, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"process", "--config", Config(kRules).string(), "--alerts", "alerts.xml",
                                     "--no-progress"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), inputs.begin(), inputs.end());
    return RunProgram(args, work);
  }
  std::string Log() const { return ReadFile(work / "logs" / "LogicProcessor.csv"); }
};

TEST_F(BadInputTest, SyslogLinesThatDoNotParseKeepTheirWholeText) {
  struct Case {
    std::string line;
    int format;    // SYSLOG_FORMAT expected
    int facility;  // FACILITY expected
    std::string message;  // MESSAGE expected ("" : the whole line)
  };
  const std::string mebibyte(1u << 20, 'm');
  const std::vector<Case> cases = {
      {"<13>Dec 10 06:55:46 host1 app: " + mebibyte, 1, 1, mebibyte},
      {"<13>1 2026-12-10T06:55:46Z host1 app - - - " + mebibyte, 2, 1, mebibyte},
      {"<13>Dec 10 06:55:46 host1 app: nul \0 inside"s, 1, 1, "nul \0 inside"s},
      {"\0\0\0"s, 0, -1, ""},
      // Invalid UTF-8 and a UTF-8 encoded surrogate become U+FFFD; a real
      // four-byte character stays.
      {"<13>Dec 10 06:55:46 host1 app: bad \xC3\x28 \xED\xA0\x80 \xF4\x90\x80\x80 \xC0\xAF ok \xF0\x9F\x98\x80", 1, 1,
       "check"},
      // Dates and times that are no dates: the line is not parsed.
      {"<13>1 1899-12-31T23:00:00Z host1 app - - - year 1899", 0, 1, ""},
      {"<13>1 2026-02-30T10:00:00Z host1 app - - - 30 February", 0, 1, ""},
      {"<13>Feb 30 10:00:00 host1 app: 30 February", 0, 1, ""},
      {"<13>1 2026-12-10T24:00:00Z host1 app - - - hour 24", 0, 1, ""},
      {"<13>Dec 10 24:00:00 host1 app: hour 24", 0, 1, ""},
      // Priorities out of range: no facility, the whole line kept.
      {"<192>Dec 10 06:55:46 host1 app: pri 192", 0, -1, ""},
      {"<999>Dec 10 06:55:46 host1 app: pri 999", 0, -1, ""},
      {"<-1>Dec 10 06:55:46 host1 app: pri -1", 0, -1, ""},
      {"<1000>Dec 10 06:55:46 host1 app: pri 1000", 0, -1, ""},
      {"<>Dec 10 06:55:46 host1 app: empty pri", 0, -1, ""},
  };
  std::string file;
  for (const Case& c : cases) file += c.line + "\n";
  WriteFile(work / "bad.log", file);

  // One engine thread: the rows of the several computers are stored in the order of the file.
  Result r = Process({"bad.log"}, {"--threads", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  int unparsed = 0;
  for (const Case& c : cases) unparsed += c.format == 0 ? 1 : 0;
  EXPECT_EQ(SummaryValue(r.err, "lines read"), static_cast<long long>(cases.size())) << r.err;
  EXPECT_EQ(SummaryValue(r.err, "rows"), static_cast<long long>(cases.size()));
  EXPECT_EQ(SummaryValue(r.err, "unparsed lines"), unparsed);

  auto rows = Query(Archive(), "SELECT SYSLOG_FORMAT, FACILITY, MESSAGE, RULE_NAME FROM SYSLOG_MESSAGES ORDER BY ID");
  ASSERT_EQ(rows.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string& message = rows[i][2];
    SCOPED_TRACE("line " + std::to_string(i) + ": " + c.line.substr(0, 60));
    EXPECT_EQ(rows[i][0], std::to_string(c.format));
    EXPECT_EQ(rows[i][1], std::to_string(c.facility));
    EXPECT_EQ(rows[i][3], "every-syslog");
    EXPECT_TRUE(IsCleanUtf8(message));
    if (c.message == "check") {
      EXPECT_EQ(message.rfind("bad ", 0), 0u) << message;
      EXPECT_TRUE(message.ends_with(" ok \xF0\x9F\x98\x80")) << message;
      EXPECT_NE(message.find("\xEF\xBF\xBD("), std::string::npos) << message;  // C3 28: the C3 alone is bad
      EXPECT_EQ(message.find("\xED"), std::string::npos) << message;
    } else {
      EXPECT_EQ(message, c.message.empty() ? c.line : c.message);
    }
  }
  // One e-mail per row, and the output stays well-formed XML whatever the lines held.
  EXPECT_EQ(AlertCount(ReadFile(work / "alerts.xml")), static_cast<int>(cases.size()));
}

TEST_F(BadInputTest, StampThatConvertsToBefore1900IsArchivedAndLogged) {
  // A valid stamp whose local time falls before 1900, which the engine's
  // time conversion refuses: the row is kept with no rule and the failure is
  // in the diagnostic log.
  WriteFile(work / "early.log",
            "<13>1 1900-01-01T00:30:00+01:00 host1 app - - - before 1900 in UTC\n"
            "<13>1 2026-12-10T06:55:46Z host1 app - - - a normal line\n");
  Result r = Process({"early.log"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto rows = Query(Archive(), "SELECT DATE, RULE_NAME, MESSAGE FROM SYSLOG_MESSAGES ORDER BY ID");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0].substr(0, 16), "1899-12-31 23:30");
  EXPECT_EQ(rows[0][1], "");
  EXPECT_EQ(rows[0][2], "before 1900 in UTC");
  EXPECT_EQ(rows[1][1], "every-syslog");
  EXPECT_NE(Log().find("Unexpected exception processing events"), std::string::npos) << Log();
}

TEST_F(BadInputTest, W3cFieldsChangingAndEntriesThatDoNotFit) {
  const std::vector<std::string> lines = {
      "#Software: test",
      "#Fields: date time s-computername cs-uri-stem sc-status",
      "2026-12-14 10:00:00 web01 /a 200",
      "2026-12-14 10:00:01 web01 /b 200 one-too-many",
      "2026-12-14 10:00:02 web01 /c",
      "#Fields: date time cs-method cs-uri-stem",
      "2026-12-14 10:00:03 GET /d",
      "2026-12-14 10:00:04 web01 /e 500",
      "2026-02-30 10:00:05 GET /f",
      "2026-12-14 24:00:00 GET /g",
      "1899-12-31 23:00:00 GET /h",
      "2026-12-14 10:00:06 GET /\xED\xA0\x80\xFF",
      "2026-12-14 10:00:07 GET /nul\0byte"s,
  };
  struct Expect {
    int parsed;
    std::string stem;
    bool ownTime;  // DATE is the entry's own time (else the time it was read)
  };
  const std::vector<Expect> expected = {
      {1, "/a", true},  {0, "", true},   {0, "", true},     {1, "/d", true},
      {0, "", true},    {0, "/f", false}, {0, "/g", false}, {0, "/h", false},
      {1, "/\xEF\xBF\xBD\xEF\xBF\xBD", true}, {1, "/nul\0byte"s, true},
  };
  std::string file;
  for (const std::string& l : lines) file += l + "\n";
  WriteFile(work / "web.log", file);

  // One engine thread: the rows of the two web servers (web01, then the
  // file's name once the fields name none) are stored in the order of the file.
  Result r = Process({"web.log"}, {"--threads", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SummaryValue(r.err, "lines read"), static_cast<long long>(lines.size()));
  EXPECT_EQ(SummaryValue(r.err, "W3C directives"), 3);
  EXPECT_EQ(SummaryValue(r.err, "rows"), static_cast<long long>(expected.size()));
  auto rows = Query(Archive(), "SELECT PARSED, CS_URI_STEM, MESSAGE, DATE, RECEIVED_AT, RULE_NAME "
                               "FROM W3CELF_ENTRIES ORDER BY ID");
  ASSERT_EQ(rows.size(), expected.size());
  size_t line = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    while (lines[line][0] == '#') ++line;
    SCOPED_TRACE(lines[line]);
    EXPECT_EQ(rows[i][0], std::to_string(expected[i].parsed));
    EXPECT_EQ(rows[i][1], expected[i].stem);
    EXPECT_TRUE(IsCleanUtf8(rows[i][2]));
    if (lines[line].find('\xED') == std::string::npos) {
      EXPECT_EQ(rows[i][2], lines[line]);
    }
    EXPECT_EQ(rows[i][5], "every-w3c");
    // An entry's own time, in UTC (TZ=UTC0 here), or the time it was read:
    // a date or time that does not read is never half used.
    if (expected[i].ownTime) {
      EXPECT_EQ(rows[i][3].substr(0, 19), lines[line].substr(0, 19));
    } else {
      EXPECT_EQ(rows[i][3], rows[i][4]);
    }
    ++line;
  }
  EXPECT_EQ(SummaryValue(r.err, "unparsed lines"), 6);
  EXPECT_EQ(AlertCount(ReadFile(work / "alerts.xml")), static_cast<int>(expected.size()));
}

TEST_F(BadInputTest, EmptyFilesGiveNoRowsAndSucceed) {
  WriteFile(work / "empty.log", "");
  WriteFile(work / "blank.log", "\n \t\r\n\n");
  WriteFile(work / "directives.log", "#Software: x\n#Fields: date time\n");
  Result r = Process({"empty.log", "blank.log", "directives.log"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SummaryValue(r.err, "lines read"), 5) << r.err;
  EXPECT_EQ(SummaryValue(r.err, "rows"), 0);
  EXPECT_LE(CountOrMinusOne(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES"), 0);
  EXPECT_LE(CountOrMinusOne(Archive(), "SELECT COUNT(*) FROM W3CELF_ENTRIES"), 0);
  EXPECT_EQ(ReadFile(work / "alerts.xml"), "");
}

TEST_F(BadInputTest, BinaryFileBecomesRowsLineByLine) {
  // 256 KiB of random bytes, NUL and every other byte value included.
  std::mt19937 random(20261218);
  std::string bytes(256 * 1024, '\0');
  for (char& b : bytes) b = static_cast<char>(random() & 0xFF);
  bytes[0] = '\x7F';  // not a W3C directive
  WriteFile(work / "binary.bin", bytes);
  long long lines = 0, blank = 0;
  for (size_t start = 0; start < bytes.size();) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    std::string_view l(bytes.data() + start, end - start);
    ++lines;
    if (l.find_first_not_of(" \t\r") == std::string_view::npos) ++blank;
    start = end + 1;
  }
  Result r = Process({"binary.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SummaryValue(r.err, "lines read"), lines) << r.err;
  EXPECT_EQ(SummaryValue(r.err, "rows"), lines - blank);
  EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES"), lines - blank);
  // Every row's text is valid UTF-8 in the archive.
  for (const auto& row : Query(Archive(), "SELECT MESSAGE FROM SYSLOG_MESSAGES")) {
    ASSERT_TRUE(IsCleanUtf8(row[0]));
  }
  EXPECT_EQ(AlertCount(ReadFile(work / "alerts.xml")), lines - blank);
}

TEST_F(BadInputTest, ListenKeepsOddMessagesFromTheNetwork) {
  std::map<std::string, int> ports;
  auto program = StartListen(work, Config(kRules), ports);
  ASSERT_GT(ports["tcp"], 0) << program->Err();

  const std::vector<std::string> datagrams = {
      "<13>Dec 10 06:55:46 h app: udp nul \0 inside"s,
      "<13>Dec 10 06:55:46 h app: udp bad \xFF\xED\xA0\x80",
      "<999>udp pri out of range",
      std::string(60000, 'u'),
  };
  ASSERT_TRUE(SendDatagrams(ports["udp"], datagrams));
  // Over TCP: a 1 MiB octet-counted frame, 2.5 MiB without any LF (handed
  // out in pieces of the frame limit), then a frame with a NUL.
  const std::string big(1u << 20, 'c');
  const std::string endless((5u << 20) / 2, 'e');
  ASSERT_TRUE(SendStream(ports["tcp"], Frame(big) + endless + "\n" + "tcp \0 nul\n"s));

  program->Signal(SIGTERM);
  ASSERT_EQ(program->Wait(), 0) << program->Err();
  auto rows = Query(Archive(), "SELECT MESSAGE FROM SYSLOG_MESSAGES ORDER BY ID");
  // Each message expected once, whole (the bad bytes as U+FFFD).
  const std::vector<std::string> messages = {
      "udp nul \0 inside"s,
      "udp bad \xEF\xBF\xBD\xEF\xBF\xBD",
      "<999>udp pri out of range",
      std::string(60000, 'u'),
      big,
      "tcp \0 nul"s,
  };
  std::map<std::string, int> found;
  size_t endlessBytes = 0;
  for (const auto& row : rows) {
    EXPECT_TRUE(IsCleanUtf8(row[0]));
    if (!row[0].empty() && row[0].find_first_not_of('e') == std::string::npos) {
      endlessBytes += row[0].size();
      EXPECT_LE(row[0].size(), 1u << 20);  // pieces of the frame limit
    } else if (row[0].rfind("udp bad ", 0) == 0) {
      // However many U+FFFD the converter makes of ED A0 80, no surrogate is left.
      EXPECT_EQ(row[0].find_first_not_of("\xEF\xBF\xBD", 8), std::string::npos);
      ++found["udp bad \xEF\xBF\xBD\xEF\xBF\xBD"];
    } else {
      ++found[row[0]];
    }
  }
  for (const std::string& m : messages) EXPECT_EQ(found[m], 1) << m.substr(0, 40);
  EXPECT_EQ(found.size(), messages.size());
  EXPECT_EQ(endlessBytes, endless.size());
  EXPECT_EQ(SummaryValue(program->Err(), "rows"), static_cast<long long>(rows.size()));
  EXPECT_EQ(AlertCount(ReadFile(work / "alerts.xml")), static_cast<int>(rows.size()));
}

// A NUL in a name does not cut it: "h1\0zz" is not computer h1 (whose rule
// would fire), and W3C servers "ghost\0" and "ghost" stay two processors.
TEST_F(BadInputTest, AZeroInANameDoesNotMakeItAnotherName) {
  WriteFile(work / "config.yaml", R"(general:
  log_directory: logs
  database_url: sqlite:archive.db
rules:
  - name: h1-only
    kind: syslog
    alert_level: 4
computers:
  - name: h1
    rules: [h1-only]
defaults:
  archive_all: [syslog, w3c]
)");
  WriteFile(work / "in.log", "<13>Dec 10 06:55:46 h1\0zz app: not from h1\n"s);
  WriteFile(work / "a.log", "#Fields: date time s-computername cs-uri-stem\n2024-01-01 00:00:00 ghost\0 /a\n"s);
  WriteFile(work / "b.log", "#Fields: date time s-computername cs-uri-stem\n2024-01-01 00:00:00 ghost /b\n"s);
  const Result r = RunProgram({"process", "--config", "config.yaml", "--no-progress", "in.log", "a.log", "b.log"}, work);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SummaryValue(r.err, "rows matched by a rule"), 0) << r.err;
  EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES WHERE SOURCE_COMPUTER = 'h1' || char(65533) || 'zz'"),
            1);
  EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(DISTINCT SOURCE_COMPUTER) FROM W3CELF_ENTRIES"), 2);
  EXPECT_NE(r.err.find("  ghost\xEF\xBF\xBD (W3C)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  ghost (W3C)"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace lp::e2e
