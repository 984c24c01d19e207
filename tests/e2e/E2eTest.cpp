#include <pugixml.hpp>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "Fixture.h"

namespace lp::e2e {
namespace {

// The alert output as XML: a sequence of alert elements, parsed under one root.
pugi::xml_document ParseAlerts(const std::string& text, bool& ok) {
  pugi::xml_document doc;
  // The added root is 8 characters long, so an error offset of 20 in the message below means
  // character 12 of the alert text.
  std::string wrapped = "<alerts>" + text + "</alerts>";
  // load_buffer parses a copy of its own, so the document stays valid when wrapped goes out of
  // scope.
  pugi::xml_parse_result result = doc.load_buffer(wrapped.data(), wrapped.size());
  ok = static_cast<bool>(result);
  EXPECT_TRUE(ok) << result.description() << " at " << result.offset;
  // The document owns its nodes, so a caller has to keep it in a variable for as long as it walks
  // them.
  return doc;
}

// Counts the alerts by their type attribute. A type that never occurred has no entry, and callers
// that read it with [] get 0.
std::map<std::string, int> AlertTypes(const pugi::xml_document& doc) {
  std::map<std::string, int> types;
  for (pugi::xml_node alert : doc.child("alerts").children("alert")) {
    ++types[alert.attribute("type").value()];
    // pugixml returns an empty string for a missing body as well as for an empty one, so either
    // fails here.
    EXPECT_FALSE(std::string(alert.child("body").text().get()).empty());
  }
  return types;
}

// A row is archived under one rule, and the order of the rules matters: web-other has no filter
// and stands last, so it takes the W3C entries that web-not-found leaves. That is why the test can
// expect every W3C entry in the archive. Syslog has no such catch-all here. Only failed-password
// and web-not-found have actions, which fixes the number of alerts.
constexpr const char* kCorpusRules = R"(rules:
  - name: failed-password
    kind: syslog
    alert_level: 3
    filter: MESSAGE contains "Failed password"
    actions:
      email: {groups: [security]}
  - name: charon
    kind: syslog
    alert_level: 2
    filter: PROGRAM == "charon"
  - name: unparsed
    kind: syslog
    alert_level: 1
    filter: SYSLOG_FORMAT == 0
  - name: web-not-found
    kind: w3c
    alert_level: 2
    filter: SC_STATUS == 404
    actions:
      network: {groups: [noc]}
  - name: web-other
    kind: w3c
    alert_level: 1
defaults:
  rules: [failed-password, charon, unparsed, web-not-found, web-other]
)";

// An empty line counts as blank too, so after a false result l[0] is a real character. A line
// holding only a carriage return is not blank here.
bool IsBlank(const std::string& line) { return line.find_first_not_of(" \t") == std::string::npos; }

TEST_F(E2eTest, CorpusGoesThroughWholeIntoTheArchive) {
  // Without the corpus the directory iterator below would throw, so the test is skipped instead of
  // failing.
  if (!fs::is_directory(CorpusDir())) GTEST_SKIP() << "no corpus at " << CorpusDir();
  // What the files hold, counted here line by line.
  long long lines = 0, syslogFailed = 0, charon = 0, w3cEntries = 0, w3c404Lines = 0;
  std::vector<std::string> args = {"process", "--config", Config(kCorpusRules).string(), "--alerts", "alerts.xml"};
  for (const auto& entry : fs::recursive_directory_iterator(CorpusDir())) {
    // The same condition picks the files that are counted and those passed to the program; if the
    // two sets differed, the totals could not agree.
    if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
    args.push_back(entry.path().string());
    std::vector<std::string> fileLines = Lines(entry.path());
    lines += static_cast<long long>(fileLines.size());
    bool w3c = false;
    for (const std::string& l : fileLines) {
      if (!IsBlank(l)) {
        // The first line that is not blank decides for the whole file: a '#' in its first column,
        // as in a #Fields directive, makes it W3C, anything else syslog.
        w3c = l[0] == '#';
        break;
      }
    }
    for (const std::string& l : fileLines) {
      if (w3c) {
        if (!IsBlank(l) && l[0] != '#') ++w3cEntries;
        // Finds 404 between spaces in any column, so an entry whose byte count is 404 is included
        // although SC_STATUS == 404 does not hold for it. The count therefore serves as an upper
        // bound only.
        if (!IsBlank(l) && l[0] != '#' && l.find(" 404 ") != std::string::npos) ++w3c404Lines;
      } else {
        if (l.find("Failed password") != std::string::npos) ++syslogFailed;
        // The leading space asks for a word that starts with charon, as the program name does
        // after the host name.
        if (l.find(" charon") != std::string::npos) ++charon;
      }
    }
  }

  Result r = RunProgram(args, work);
  ASSERT_EQ(r.status, 0) << r.err;
  // Blank lines and # directives are part of this total, since lines adds up everything in the
  // files.
  EXPECT_EQ(SummaryValue(r.err, "lines read"), lines) << r.err;

  EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES WHERE RULE_NAME = 'failed-password'"),
            syslogFailed);
  EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES WHERE RULE_NAME = 'charon'"), charon);
  // RFC 5424 and RFC 3164 lines of the same daemon come out with the same fields.
  EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(DISTINCT SYSLOG_FORMAT) FROM SYSLOG_MESSAGES WHERE RULE_NAME = 'charon'"), 2);
  // Counts the charon rows with a wrong program name or without process id or computer; none may
  // be left.
  EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES WHERE RULE_NAME = 'charon' "
                                   "AND (PROGRAM <> 'charon' OR PROCESS_ID = '' OR SOURCE_COMPUTER = '')"),
            0);
  // Every W3C entry is archived (one of the two web rules takes each).
  EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM W3CELF_ENTRIES"), w3cEntries);
  // The matches are held between a floor and the text search's ceiling, because that search cannot
  // tell the status column from the others.
  EXPECT_GE(QueryNumber(Archive(), "SELECT COUNT(*) FROM W3CELF_ENTRIES WHERE RULE_NAME = 'web-not-found'"), 202);
  EXPECT_LE(QueryNumber(Archive(), "SELECT COUNT(*) FROM W3CELF_ENTRIES WHERE RULE_NAME = 'web-not-found'"),
            w3c404Lines);
  // Unparsed lines are rows too, counted in the summary.
  const long long unparsed =
      QueryNumber(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES WHERE SYSLOG_FORMAT = 0") +
      QueryNumber(Archive(), "SELECT COUNT(*) FROM W3CELF_ENTRIES WHERE PARSED = 0");
  // Unparsed rows lie in both tables, and the summary gives one number for the two kinds together.
  EXPECT_EQ(SummaryValue(r.err, "unparsed lines"), unparsed);
  EXPECT_GE(unparsed, 3);  // the two mismatched IIS 10 entries and the one with more values than names

  // Hostile text is data: the OGNL payload is stored byte for byte.
  std::string payloadLine;
  for (const std::string& l : Lines(CorpusDir() / "w3c_beats_iis10_fields_change.log")) {
    if (l.find("exec('ipconfig')") != std::string::npos) payloadLine = l;
  }
  // Inside an SQL string a doubled quote stands for one quote, so the pattern looks for
  // exec('ipconfig').
  auto stored = Query(Archive(), "SELECT MESSAGE, PARSED FROM W3CELF_ENTRIES WHERE MESSAGE LIKE '%exec(''ipconfig'')%'");
  // An ASSERT, because the next lines index the first row. Exactly one row also means that it can
  // be compared with the one line found above.
  ASSERT_EQ(stored.size(), 1u);
  // This entry could not be split into fields (PARSED is 0), and its MESSAGE then holds the whole
  // line.
  EXPECT_EQ(stored[0][0], payloadLine);
  EXPECT_EQ(stored[0][1], "0");
  // UTF-8 outside ASCII arrives unchanged.
  EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM W3CELF_ENTRIES WHERE CS_USER_AGENT LIKE '%M\xC3\xB6zill\xC3\xA4%'"), 1);
  // W3C times are UTC in the files; with TZ=UTC they stay as written.
  EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM W3CELF_ENTRIES WHERE CS_URI_STEM = '/ThisIsMyUrl.htm' "
                                   "AND TIME LIKE '%09:10:11%' AND DATE LIKE '2018-01-01%'"),
            1);

  bool ok = false;
  pugi::xml_document alerts = ParseAlerts(ReadFile(work / "alerts.xml"), ok);
  std::map<std::string, int> types = AlertTypes(alerts);
  // The rule has no threshold and mails a single group, so each matching row gives one e-mail
  // alert.
  EXPECT_EQ(types["email"], syslogFailed);
  EXPECT_EQ(types["network"],
            QueryNumber(Archive(), "SELECT COUNT(*) FROM W3CELF_ENTRIES WHERE RULE_NAME = 'web-not-found'"));
  EXPECT_EQ(SummaryValue(r.err, "alerts"), types["email"] + types["network"]);
}

TEST_F(E2eTest, ExampleLogsWithTheExampleConfiguration) {
  // The program puts the archive and the log next to the configuration, so running from a copy
  // keeps them in the work directory and out of the source tree.
  fs::copy_file(SourceDir() / "examples" / "config.yaml", work / "config.yaml");
  Result r = RunProgram({"process", "--config", (work / "config.yaml").string(), "--alerts", "alerts.xml",
                  (SourceDir() / "examples" / "logs").string()},
                 work);
  ASSERT_EQ(r.status, 0) << r.err;
  // The archive the configuration names is next to it.
  fs::path archive = work / "archive.db";
  ASSERT_TRUE(fs::exists(archive)) << r.err;
  const long long archived = QueryNumber(archive, "SELECT COUNT(*) FROM SYSLOG_MESSAGES") +
                             QueryNumber(archive, "SELECT COUNT(*) FROM W3CELF_ENTRIES");
  EXPECT_EQ(SummaryValue(r.err, "rows archived"), archived);
  // Each row is either archived or discarded, so the two have to add up to the rows read.
  EXPECT_EQ(SummaryValue(r.err, "rows archived") + SummaryValue(r.err, "rows discarded"), SummaryValue(r.err, "rows"));
  // The engine's own per-computer reports (through the monitor component) add up to the rows read.
  long long reported = 0;
  std::istringstream summary(r.err);
  std::set<std::string> computers;
  for (std::string line; std::getline(summary, line);) {
    size_t close = line.find("): ");
    // Keeps only the report lines: indented by two spaces, with "): " before the number and "
    // received" in the text. The other summary lines are passed over.
    if (line.rfind("  ", 0) != 0 || close == std::string::npos || line.find(" received") == std::string::npos) continue;
    // For a line such as "  web01 (x): 12 received", close is 10 and the number starts at 13;
    // stoll stops at the space after it.
    reported += std::stoll(line.substr(close + 3));
    // In the same example " (" is found at 7, so 5 characters from position 2 give "web01".
    computers.insert(line.substr(2, line.find(" (") - 2));
  }
  EXPECT_EQ(reported, SummaryValue(r.err, "rows")) << r.err;
  for (const char* computer : {"db01", "web01", "audit01", "branch-office", "lab01", "unlisted"}) {
    EXPECT_EQ(computers.count(computer), 1u) << computer << "\n" << r.err;
  }
  for (const char* rule : {"ssh-brute-force", "sudo-failure", "su-failure", "kernel-error", "cron-failure"}) {
    // Only a minimum of one row is asked for, so the example logs may gain lines for these rules
    // without breaking the test.
    EXPECT_GE(QueryNumber(archive, std::string("SELECT COUNT(*) FROM SYSLOG_MESSAGES WHERE RULE_NAME = '") + rule + "'"), 1)
        << rule;
  }
  // The web server: a burst of server errors, and the admin pages reached from
  // outside at night (the office's daytime visits from 10.1.2.3 are no alert).
  EXPECT_GE(QueryNumber(archive, "SELECT COUNT(*) FROM W3CELF_ENTRIES WHERE RULE_NAME = 'web-5xx-burst'"), 1);
  // An exact number, unlike the burst above: an added night visit to the admin pages in the
  // example logs changes it.
  EXPECT_EQ(QueryNumber(archive, "SELECT COUNT(*) FROM W3CELF_ENTRIES WHERE RULE_NAME = 'admin-outside-hours'"), 3);
  EXPECT_EQ(QueryNumber(archive, "SELECT COUNT(*) FROM W3CELF_ENTRIES WHERE RULE_NAME = 'admin-outside-hours' "
                                 "AND C_IP <> '203.0.113.77'"),
            0);
  EXPECT_EQ(QueryNumber(archive, "SELECT COUNT(DISTINCT SOURCE_COMPUTER) FROM W3CELF_ENTRIES"), 1);
  // The brute force comes from one address; every row the rule kept says so.
  EXPECT_EQ(QueryNumber(archive, "SELECT COUNT(*) FROM SYSLOG_MESSAGES WHERE RULE_NAME = 'ssh-brute-force' "
                                 "AND MESSAGE NOT LIKE '%203.0.113.77%'"),
            0);

  bool ok = false;
  pugi::xml_document alerts = ParseAlerts(ReadFile(work / "alerts.xml"), ok);
  std::map<std::string, int> types = AlertTypes(alerts);
  EXPECT_GT(types["email"], 0);
  EXPECT_GT(types["network"], 0);  // the 5xx burst tells the NOC
  int total = 0;
  for (const auto& [type, count] : types) {
    // Any other type, an alert without one included, fails here and still counts in the total.
    EXPECT_TRUE(type == "email" || type == "sms" || type == "network") << type;
    total += count;
  }
  EXPECT_EQ(SummaryValue(r.err, "alerts"), total);

  // The diagnostic log: a CSV file with its header, holding one line per
  // command the brute-force rule asked for, launched or not.
  fs::path csv = work / "log" / "LogicProcessor.csv";
  ASSERT_TRUE(fs::exists(csv));
  std::vector<std::string> log = Lines(csv);
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log[0].find(','), std::string::npos);
  int commandLines = 0;
  for (const std::string& l : log) {
    // Either outcome counts as a command line, so the result does not depend on whether
    // /usr/bin/logger is installed on the machine.
    if (l.find("/usr/bin/logger") != std::string::npos &&
        (l.find("successfully launched") != std::string::npos || l.find("Error executing") != std::string::npos)) {
      ++commandLines;
    }
  }
  // One command per firing of the rule, and each firing sends one e-mail;
  // the rows its threshold held back are archived too, with neither.
  int firings = 0;
  for (pugi::xml_node alert : alerts.child("alerts").children("alert")) {
    // Only e-mails are counted, so a firing that sends other kinds of alert as well is not counted
    // twice. The subject is what ties an e-mail to its rule.
    if (std::string(alert.attribute("type").value()) != "email") continue;
    const std::string subject = alert.child("message_subject").text().as_string();
    if (subject.find("ssh-brute-force") != std::string::npos) ++firings;
  }
  EXPECT_GE(firings, 1);
  EXPECT_EQ(commandLines, firings);
  // Strictly greater: if only the rows that fired were archived, the two numbers would be equal.
  EXPECT_GT(QueryNumber(archive, "SELECT COUNT(*) FROM SYSLOG_MESSAGES WHERE RULE_NAME = 'ssh-brute-force'"),
            firings);
}

TEST_F(E2eTest, OddBytesAndLongLinesLoseNothing) {
  std::string big(1u << 20, 'y');
  std::string text = "<13>Dec 10 06:55:46 host1 app: crlf line\r\n"
                     "\r\n"
                     "<13>Dec 10 06:55:47 host1 app: invalid \xFF\xFE utf-8\n"
                     "\n"
                     "<13>Dec 10 06:55:48 host1 app: " + big + "\n"
                     "not a syslog line at all\n"
                     "<13>1 2026-12-10T06:55:49Z host1 app 7 ID1 [a@1 k=\"v\\\"]\"] last line, no newline";
  WriteFile(work / "odd.log", text);
  fs::path config = Config("defaults:\n  archive_all: [syslog]\n");
  // One engine thread: the rows of the two computers (host1 and this
  // machine, for the line without a host) are stored in the order of the file.
  Result r = RunProgram({"process", "--config", config.string(), "--threads", "1", "odd.log"}, work);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SummaryValue(r.err, "lines read"), 7);
  EXPECT_EQ(SummaryValue(r.err, "blank lines"), 2);
  EXPECT_EQ(SummaryValue(r.err, "rows"), 5);
  EXPECT_EQ(SummaryValue(r.err, "unparsed lines"), 1);
  auto rows = Query(Archive(), "SELECT MESSAGE, SYSLOG_FORMAT, STRUCTURED_DATA, LENGTH(MESSAGE) FROM SYSLOG_MESSAGES ORDER BY ID");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0][0], "crlf line");
  EXPECT_EQ(rows[1][0], "invalid \xEF\xBF\xBD\xEF\xBF\xBD utf-8");  // each bad byte a U+FFFD
  EXPECT_EQ(rows[2][3], std::to_string(big.size()));
  EXPECT_EQ(rows[3][0], "not a syslog line at all");
  EXPECT_EQ(rows[3][1], "0");
  EXPECT_EQ(rows[4][0], "last line, no newline");
  EXPECT_EQ(rows[4][1], "2");
  EXPECT_EQ(rows[4][2], "[a@1 k=\"v\\\"]\"]");
}

TEST_F(E2eTest, StandardInputAsW3c) {
  fs::path config = Config("defaults:\n  archive_all: [w3c]\n");
  const std::string input =
      "#Fields: date time s-computername cs-uri-stem sc-status\n"
      "2026-12-14 10:00:00 shop01 /a 200\n"
      "2026-12-14 10:00:01 shop01 \"/b c\" 500\n";
  // The "-" reads standard input, and --kind says what the lines are.
  Result r = RunProgram({"process", "--config", config.string(), "--kind", "w3c", "-"}, work, input);
  ASSERT_EQ(r.status, 0) << r.err;
  auto rows = Query(Archive(), "SELECT SOURCE_COMPUTER, CS_URI_STEM, SC_STATUS, VOQ_ID FROM W3CELF_ENTRIES ORDER BY ID");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "shop01");  // the processor is named by s-computername
  // The quotes hold a value with a space together as one field and are not part of what is stored.
  EXPECT_EQ(rows[1][1], "/b c");
  EXPECT_EQ(rows[1][2], "500");
  EXPECT_EQ(rows[0][3].size(), 32u);  // archive-all rows get an event id
}

TEST_F(E2eTest, SigtermWhileWaitingForInputProcessesWhatWasRead) {
  fs::path config = Config("defaults:\n  archive_all: [syslog]\n");
  const fs::path fifo = work / "input.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening for reading and writing returns at once on Linux; opening for writing alone would
  // block here, since the program that reads the pipe has not started yet.
  int writer = open(fifo.c_str(), O_RDWR);  // keeps the pipe open: the program waits for more
  ASSERT_GE(writer, 0);
  Program program({"process", "--config", config.string(), "--kind", "syslog", fifo.string()}, work);
  const std::string lines = "<13>Dec 10 06:55:46 h app: one\n<13>Dec 10 06:55:47 h app: two\n";
  ASSERT_EQ(write(writer, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  // Once the pipe is empty the program has read the lines (and set up its signal handling).
  EXPECT_TRUE(Eventually([&] {
    int waiting = -1;
    // FIONREAD gives the bytes still unread in the pipe. A failed call does not count as empty.
    return ioctl(writer, FIONREAD, &waiting) == 0 && waiting == 0;
  }));
  // Sent only after the pipe has been drained; an earlier signal could stop the program before it
  // had read the two lines, and the row count below would vary.
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 130) << program.Err();
  // Closed only after the program has ended: closing it earlier would end the input, and the
  // program could finish without the signal.
  close(writer);
  EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES"), 2) << program.Err();
  EXPECT_EQ(SummaryValue(program.Err(), "rows"), 2);
}

TEST_F(E2eTest, EachWebServerHasItsProcessor) {
  fs::path config = Config(R"(rules:
  - name: errors
    kind: w3c
    alert_level: 3
    filter: SC_STATUS >= 500
computers:
  - name: shop01
    sources: [SHOP01]
    rules: [errors]
  - name: shop02
    rules: []
  - name: blog
    archive_all: [w3c]
)");
  // Entries of two servers interleaved (a shared log), then a file that names none.
  WriteFile(work / "shared.log",
            "#Fields: date time s-computername cs-uri-stem sc-status\n"
            "2026-12-14 10:00:00 SHOP01 /a 500\n"
            "2026-12-14 10:00:01 shop02 /b 500\n"
            "2026-12-14 10:00:02 SHOP01 /c 200\n"
            "2026-12-14 10:00:03 SHOP01 /d 503\n");
  WriteFile(work / "blog.log", "#Fields: date time cs-uri-stem sc-status\n2026-12-14 10:00:00 /post 200\n");
  Result r = RunProgram({"process", "--config", config.string(), "--batch", "2", "shared.log", "blog.log"}, work);
  ASSERT_EQ(r.status, 0) << r.err;
  // Each server's rows in order (on several engine threads, servers' rows may interleave otherwise).
  auto rows = Query(Archive(), "SELECT SOURCE_COMPUTER, CS_URI_STEM FROM W3CELF_ENTRIES ORDER BY SOURCE_COMPUTER DESC, ID");
  ASSERT_EQ(rows.size(), 3u) << r.err;
  EXPECT_EQ(rows[0], (std::vector<std::string>{"shop01", "/a"}));  // SHOP01 resolves through sources
  EXPECT_EQ(rows[1], (std::vector<std::string>{"shop01", "/d"}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"blog", "/post"}));  // named after the file
  // --computer names the processor of every entry.
  fs::remove(Archive());
  r = RunProgram({"process", "--config", config.string(), "--computer", "blog", "shared.log"}, work);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM W3CELF_ENTRIES WHERE SOURCE_COMPUTER = 'blog'"), 4);
}

TEST_F(E2eTest, CheckReportsEveryMistakeWithItsPlace) {
  const struct {
    const char* name;
    std::string text;
    int status;
    std::vector<std::string> expected;  // texts the output holds
  } cases[] = {
      {"good", "rules:\n  - name: r\n    kind: syslog\n    alert_level: 1\n", 0, {"no mistake found"}},
      {"two mistakes", "general:\n  debug_logging: maybe\nrules:\n  - name: r\n    kind: syslog\n    alert_level: 9\n",
       1, {"two mistakes.yaml:2:", "two mistakes.yaml:6:", "2 mistakes"}},
      {"broken filter", "rules:\n  - name: r\n    kind: syslog\n    alert_level: 1\n    filter: MESSAGE contains\n",
       1, {"broken filter.yaml:5:"}},
      {"not yaml", "rules: [\n", 1, {"not yaml.yaml:"}},
  };
  for (const auto& c : cases) {
    // The case's name is the file's name as well, which is why the expected texts can start with
    // it. The files stay for the run of process below.
    WriteFile(work / (std::string(c.name) + ".yaml"), c.text);
    Result r = RunProgram({"check", "--config", std::string(c.name) + ".yaml"}, work);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.out << r.err;
    for (const std::string& e : c.expected) EXPECT_NE(r.out.find(e), std::string::npos) << c.name << ": " << r.out;
  }
  Result missing = RunProgram({"check", "--config", "absent.yaml"}, work);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("absent.yaml"), std::string::npos);
  // process refuses a broken file and reads nothing.
  Result refused = RunProgram({"process", "--config", "two mistakes.yaml", "-"}, work, "<13>Dec 10 06:55:46 h a: x\n");
  // process answers a broken configuration with 2, where check reports the same file with 1.
  EXPECT_EQ(refused.status, 2);
  EXPECT_FALSE(fs::exists(Archive()));
}

TEST_F(E2eTest, ExplainShowsTheVerdictsAndRunsNothing) {
  // The rule's command creates this file, so its existence tells whether the command ran.
  const fs::path marker = work / "command-ran";
  // The raw string is interrupted to insert the marker's path. The schedule covers every hour of
  // every day, so night-login, which asks for the time outside it, is never tried.
  fs::path config = Config(R"(rules:
  - name: quiet
    kind: syslog
    alert_level: 1
    filter: PROGRAM == "cron"
  - name: night-login
    kind: syslog
    alert_level: 2
    filter: MESSAGE contains "Accepted"
    schedule_mode: outside
  - name: failed-login
    kind: syslog
    alert_level: 4
    filter: MESSAGE contains "Failed password"
    threshold: {count: 3, interval: 60}
    actions:
      email: {users: [alice]}
      command: '"/usr/bin/touch" )" + marker.string() + R"('
computers:
  - name: db01
    sources: [db01.example.com]
    schedule: {mon-sun: 00-24}
    rules: [quiet, night-login, failed-login]
)");
  // The sender is known by its full name and resolves to db01 through sources; the time 06:55
  // falls in the 06:00-06:59 hour expected below.
  const std::string line = "<38>Dec 10 06:55:46 db01.example.com sshd[7]: Failed password for root from 192.0.2.9 port 22 ssh2";
  Result r = RunProgram({"explain", "--config", config.string(), line}, work);
  ASSERT_EQ(r.status, 0) << r.err;
  // The texts trace the verdict: quiet wants cron and gets sshd, night-login is ruled out by the
  // schedule, and failed-login passes its filter. Its threshold is reported, but one line is
  // enough for explain to show the alert.
  for (const char* expected : {"PROGRAM          sshd", "computer: db01", "06:00-06:59, inside the computer's weekly schedule",
                               "1. quiet (level 1): schedule ignored",
                               "does not pass", "2. night-login (level 2): schedule outside hours -> not tried",
                               "3. failed-login (level 4)", "-> passes", "threshold: 3 rows within 60 s",
                               "matching rule: failed-login", "RULE_NAME \"failed-login\""}) {
    EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out;
  }
  const size_t xml = r.out.find("<alert ");
  ASSERT_NE(xml, std::string::npos) << r.out;
  bool ok = false;
  // Cuts from the first opening tag to the end of the last closing one; the 8 is the length of
  // "</alert>". The text around the alerts would not fit the parser's expectations.
  pugi::xml_document alerts = ParseAlerts(r.out.substr(xml, r.out.rfind("</alert>") + 8 - xml), ok);
  EXPECT_EQ(AlertTypes(alerts)["email"], 1);
  // A dry run: nothing stored, no command run.
  if (fs::exists(Archive())) {
    // An archive file may exist after explain, as long as it holds no rows.
    EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES"), 0);
  }
  // Has to be checked before the run of process below, which creates the marker.
  EXPECT_FALSE(fs::exists(marker));

  // The same line three times through process does run the command.
  Result p = RunProgram({"process", "--config", config.string()}, work, line + "\n" + line + "\n" + line + "\n");
  ASSERT_EQ(p.status, 0) << p.err;
  // process can end before a command it launched has done its work, so the marker is waited for.
  EXPECT_TRUE(Eventually([&] { return fs::exists(marker); }));
  // The two rows the threshold held back are archived beside the one that fired.
  EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES WHERE RULE_NAME = 'failed-login'"), 3);
}

TEST_F(E2eTest, ExplainW3cLine) {
  fs::path config = Config(R"(rules:
  - name: server-error
    kind: w3c
    alert_level: 3
    filter: SC_STATUS >= 500
    actions:
      network: {groups: [noc]}
computers:
  - name: web01
    sources: [WEB01]
    rules: [server-error]
)");
  // A single line brings no #Fields directive, so --fields supplies the column names in the order
  // of the values.
  Result r = RunProgram({"explain", "--config", config.string(), "--kind", "w3c", "--fields",
                  "date time s-computername cs-method cs-uri-stem sc-status",
                  "2026-12-14 10:00:00 WEB01 GET /cart 503"},
                 work);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("SC_STATUS        503"), std::string::npos) << r.out;
  // The output names both the resolved computer and the source it was found by.
  EXPECT_NE(r.out.find("computer: web01 (source \"WEB01\")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("matching rule: server-error"), std::string::npos) << r.out;
  // The rule alerts a group by network only, so this is the type that has to appear, although
  // explain sends nothing.
  EXPECT_NE(r.out.find("<alert type=\"network\">"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace lp::e2e
