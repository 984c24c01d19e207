// What event texts can never do: reach a command line, change an SQL text,
// name a path, break the alert XML or forge a line of the diagnostic log.
// Each test sends hostile texts through the built program and reads back
// what it left.
#include <pugixml.hpp>

#include <algorithm>
#include <set>

#include "Fixture.h"
#include "Net.h"
#include "PgServer.h"

namespace lp::e2e {
namespace {

using namespace std::string_literals;

// Texts that mean something to a shell, to SQL (SQLite and PostgreSQL's COPY
// text format included), to XML or to CSV.
const std::vector<std::string> kHostile = {
    "$(touch pwned-subshell)",
    "; touch pwned-semicolon",
    "`touch pwned-backtick`",
    "\" ; touch pwned-dquote ; \"",
    "' ; touch pwned-squote ; '",
    "| touch pwned-pipe && touch pwned-and",
    "%MESSAGE% %SOURCE_COMPUTER%",
    "'); DROP TABLE SYSLOG_MESSAGES; --",
    "\" ; DELETE FROM W3CELF_ENTRIES WHERE \"\"=\"",
    "%' OR '1'='1",
    "\\'; SELECT pg_sleep(30); --",
    "$1 ?1 :name @p $$ dollar $$",
    "tab\there back\\slash \\. \\N \\\\N",
    "\\.",
    "\\N",
    "NULL",
    "]]><alert type=\"email\"><users>mallory</users></alert><![CDATA[",
    "<![CDATA[ & &amp; </body> <",
    "\",0,1,\"forged\",1,\"forged line\"\r\nforged,0,1,\"x\",1,\"y\"",
    "cr\rinside",
};

std::string SyslogLine(const std::string& host, const std::string& program, const std::string& message) {
  return "<13>Dec 10 06:55:46 " + host + " " + program + ": " + message;
}

// Every file under `dir`, relative to it.
std::set<std::string> FilesUnder(const fs::path& dir) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    files.insert(fs::relative(entry.path(), dir).string());
  }
  return files;
}

// RFC 4180 records: fields separated by commas, quoted fields with "" for a
// quote and line breaks inside; records end at CR LF (or LF) outside quotes.
// False when a quote is never closed.
bool ReadCsv(const std::string& text, std::vector<std::vector<std::string>>& records) {
  std::vector<std::string> record;
  std::string field;
  bool quoted = false, wasQuoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field.push_back('"');
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field.push_back(c);
      }
    } else if (c == '"' && field.empty() && !wasQuoted) {
      quoted = wasQuoted = true;
    } else if (c == ',') {
      record.push_back(field);
      field.clear();
      wasQuoted = false;
    } else if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      if (c == '\r') ++i;
      record.push_back(field);
      records.push_back(record);
      record.clear();
      field.clear();
      wasQuoted = false;
    } else {
      field.push_back(c);
    }
  }
  if (!field.empty() || !record.empty()) {
    record.push_back(field);
    records.push_back(record);
  }
  return !quoted;
}

class SecurityTest : public E2eTest {};

TEST_F(SecurityTest, CommandsGetOnlyTheirConfiguredArguments) {
  // Each launch of record.sh leaves one file holding the arguments it got.
  WriteFile(work / "record.sh",
            "out=$(mktemp \"$1/call.XXXXXX\") || exit 1\nshift\n"
            "{ echo \"argc=$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > \"$out.part\" && mv \"$out.part\" \"$out\"\n");
  fs::create_directories(work / "calls");
  // The configured line holds shell syntax and a placeholder: it is split
  // into words, nothing of it is expanded but the placeholder, which becomes
  // the hostile message as one argument, whatever it holds.
  fs::path config = Config(R"(rules:
  - name: run-it
    kind: syslog
    alert_level: 1
    filter: PROGRAM == "runs"
    actions:
      command:
        line: '"/bin/sh" record.sh calls fixed "two words" %MESSAGE% $(touch pwned-config) ;touch pwned-config2'
        max_running: 100
        queue: 100
        per_second: 0
  - name: no-command
    kind: syslog
    alert_level: 1
defaults:
  rules: [run-it, no-command]
)");
  std::string input;
  for (const std::string& h : kHostile) {
    if (h.find('\n') != std::string::npos) continue;
    input += SyslogLine("host1", "runs", h) + "\n";
    input += SyslogLine("host1", "quiet", h) + "\n";  // fires a rule without command
  }
  input += SyslogLine("$(touch${IFS}pwned-host)", "runs", "from a hostile host name") + "\n";
  WriteFile(work / "events.log", input);
  const long long firing = static_cast<long long>(std::count(input.begin(), input.end(), '\n')) / 2 + 1;

  Result r = RunProgram({"process", "--config", config.string(), "--no-progress", "events.log"}, work);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SummaryValue(r.err, "commands launched"), firing) << r.err;

  // The programs run on their own; their records appear within the deadline.
  auto records = [&] {
    long long n = 0;
    for (const auto& e : fs::directory_iterator(work / "calls")) n += e.path().extension() == ".part" ? 0 : 1;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return records() >= firing; })) << records() << " of " << firing;
  std::multiset<std::string> messages{"from a hostile host name"};
  for (const std::string& h : kHostile) {
    if (h.find('\n') == std::string::npos) messages.insert(h);
  }
  for (const auto& e : fs::directory_iterator(work / "calls")) {
    const std::string got = ReadFile(e.path());
    const std::string head = "argc=7\n[fixed]\n[two words]\n[";
    const std::string tail = "]\n[$(touch]\n[pwned-config)]\n[;touch]\n[pwned-config2]\n";
    ASSERT_TRUE(got.starts_with(head) && got.ends_with(tail)) << got;
    const std::string message = got.substr(head.size(), got.size() - head.size() - tail.size());
    const auto found = messages.find(message);
    EXPECT_NE(found, messages.end()) << message;
    if (found != messages.end()) messages.erase(found);
  }
  EXPECT_EQ(records(), firing);
  for (const std::string& f : FilesUnder(work)) EXPECT_EQ(f.find("pwned"), std::string::npos) << f;
}

// The archive gets every hostile text byte for byte, in every column, and
// keeps its tables.
void CheckHostileTextsStoredByteForByte(const fs::path& work, bool postgres) {
  std::unique_ptr<lp::testing::PgServer> server;
  std::string url = "sqlite:archive.db";
  if (postgres) {
    server = std::make_unique<lp::testing::PgServer>();
    url = server->Url();
  }
  WriteFile(work / "config.yaml", "general:\n  log_directory: logs\n  database_url: '" + url +
                                      "'\ndefaults:\n  archive_all: [syslog, w3c]\n");
  std::string syslog, w3c = "#Fields: date time s-computername cs-uri-query cs(User-Agent)\n";
  std::vector<std::string> expected;  // MESSAGE of each syslog row
  for (const std::string& h : kHostile) {
    if (h.find('\n') != std::string::npos) continue;
    syslog += SyslogLine("h');DROP/**/TABLE/**/SYSLOG_MESSAGES;--", "app'--", h) + "\n";
    expected.push_back(h);
    std::string quoted = h;
    for (size_t at = quoted.find('"'); at != std::string::npos; at = quoted.find('"', at + 2)) quoted.insert(at, "\"");
    w3c += "2026-12-14 10:00:00 web'01 q='1 \"" + quoted + "\"\n";
  }
  // Over the network a message may hold line breaks and NUL, which COPY and
  // SQL texts must carry as well.
  const std::vector<std::string> framed = {"line\nbreak\n\\.\nafter", "nul\0inside"s, "\r\n\\.\r\n"};
  WriteFile(work / "events.log", syslog);
  WriteFile(work / "web.log", w3c);
  Result r = RunProgram({"process", "--config", "config.yaml", "--no-progress", "events.log", "web.log"}, work);
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, int> ports;
  auto program = StartListen(work, work / "config.yaml", ports);
  ASSERT_GT(ports["tcp"], 0) << program->Err();
  std::string stream;
  for (const std::string& m : framed) stream += Frame("<13>1 2026-12-10T06:55:46Z tcphost app - - - " + m);
  ASSERT_TRUE(SendStream(ports["tcp"], stream));
  program->Signal(SIGTERM);
  ASSERT_EQ(program->Wait(), 0) << program->Err();

  // Identifiers in lower case: PostgreSQL's tables and columns are.
  auto query = [&](const std::string& sql) {
    return postgres ? server->Query(sql) : Query(work / "archive.db", sql);
  };
  auto rows = query("select message, program, source_computer from syslog_messages order by id");
  ASSERT_EQ(rows.size(), expected.size() + framed.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(rows[i][0], expected[i]);
    EXPECT_EQ(rows[i][1], "app'--");
    EXPECT_EQ(rows[i][2], "h');DROP/**/TABLE/**/SYSLOG_MESSAGES;--");
  }
  for (size_t i = 0; i < framed.size(); ++i) {
    std::string stored = framed[i];
    // PostgreSQL's text cannot hold U+0000: the archive writes U+FFFD there.
    if (postgres && stored.find('\0') != std::string::npos) stored.replace(stored.find('\0'), 1, "\xEF\xBF\xBD");
    EXPECT_EQ(rows[expected.size() + i][0], stored);
  }
  auto web = query("select cs_user_agent, cs_uri_query, s_computername from w3celf_entries order by id");
  ASSERT_EQ(web.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(web[i][0], expected[i]);
    EXPECT_EQ(web[i][1], "q='1");
    EXPECT_EQ(web[i][2], "web'01");
  }
  // The monitor's reports name the hostile computer as it is.
  EXPECT_FALSE(query("select computer from monitor_data where computer = 'h'');DROP/**/TABLE/**/SYSLOG_MESSAGES;--'").empty());
}

TEST_F(SecurityTest, HostileTextsAreStoredByteForByteInSqlite) { CheckHostileTextsStoredByteForByte(work, false); }

TEST_F(SecurityTest, HostileTextsAreStoredByteForByteInPostgres) { CheckHostileTextsStoredByteForByte(work, true); }

TEST_F(SecurityTest, NoEventFieldNamesAPath) {
  // The program runs two folders down, so names climbing out of it would
  // land in `work` where the test can see them.
  const fs::path run = work / "a" / "b";
  fs::create_directories(run);
  WriteFile(run / "config.yaml",
            "general:\n  log_directory: logs\n  debug_logging: true\n  database_url: sqlite:archive.db\n"
            "defaults:\n  archive_all: [syslog, w3c]\n");
  const std::vector<std::string> names = {"../../escape-syslog", "..", "/tmp/../escape-abs", "a/../../escape-mid",
                                          "logs/../../escape-log", "."};
  std::string syslog, w3c = "#Fields: date time s-computername cs-uri-stem\n";
  for (const std::string& n : names) {
    syslog += SyslogLine(n, "app", "path-like host") + "\n";
    w3c += "2026-12-14 10:00:00 " + n + " /../../escape-uri\n";
  }
  WriteFile(run / "events.log", syslog);
  WriteFile(run / "w3c.log", w3c);
  const std::set<std::string> before = FilesUnder(work);
  Result r = RunProgram({"process", "--config", "config.yaml", "--no-progress", "--alerts", "alerts.xml", "events.log",
                         "w3c.log"},
                        run);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(QueryNumber(run / "archive.db", "SELECT COUNT(*) FROM SYSLOG_MESSAGES"), static_cast<long long>(names.size()));
  EXPECT_EQ(QueryNumber(run / "archive.db", "SELECT COUNT(DISTINCT SOURCE_COMPUTER) FROM W3CELF_ENTRIES"),
            static_cast<long long>(names.size()));
  // Only the files the program always makes appear, wherever the names point.
  const std::set<std::string> allowed = {"a/b/archive.db", "a/b/archive.db-wal", "a/b/archive.db-shm",
                                         "a/b/alerts.xml", "a/b/logs", "a/b/logs/LogicProcessor.csv"};
  for (const std::string& f : FilesUnder(work)) {
    if (before.count(f) != 0 || f.rfind("a/b/stdout-", 0) == 0 || f.rfind("a/b/stderr-", 0) == 0 ||
        f == "a/b/stdin.txt") {
      continue;
    }
    EXPECT_EQ(allowed.count(f), 1u) << "unexpected file " << f;
  }
  EXPECT_FALSE(fs::exists("/tmp/escape-abs"));
}

TEST_F(SecurityTest, AlertXmlAndCsvLogHoldHostileTextsInTheirPlace) {
  fs::path config = Config(R"(rules:
  - name: hostile
    kind: syslog
    alert_level: 2
    actions:
      email: {users: [alice]}
      network: {groups: [noc]}
  - name: web
    kind: w3c
    alert_level: 2
    actions:
      sms: {users: [bob]}
defaults:
  rules: [hostile, web]
)");
  // The log keeps every line, so computer names (which may hold quotes and,
  // over TCP, line breaks) reach it.
  std::string text = ReadFile(config);
  text.replace(text.find("debug_logging: false"), 20, "debug_logging: true");
  WriteFile(config, text);
  std::map<std::string, int> ports;
  auto program = StartListen(work, config, ports);
  ASSERT_GT(ports["tcp"], 0) << program->Err();
  std::string stream;
  std::vector<std::string> messages;
  for (const std::string& h : kHostile) {
    stream += Frame("<13>1 2026-12-10T06:55:46Z host1 app - - - " + h);
    messages.push_back(h);
  }
  // Host names are one word, but a word may hold quotes, commas and (in a
  // counted frame) a line break.
  const std::vector<std::string> hosts = {"evil\",0,1,\"forged\",1,\"x", "line\nforged,0,1,\"LogicProcessor\",1,\"y"};
  for (const std::string& h : hosts) stream += Frame("<13>1 2026-12-10T06:55:46Z " + h + " app - - - from a hostile host");
  ASSERT_TRUE(SendStream(ports["tcp"], stream));
  program->Signal(SIGTERM);
  ASSERT_EQ(program->Wait(), 0) << program->Err();

  // The alert output: well-formed, one e-mail and one network alert per row,
  // each body holding the message as it was (CR included, as &#13;).
  pugi::xml_document doc;
  const std::string alerts = "<alerts>" + ReadFile(work / "alerts.xml") + "</alerts>";
  ASSERT_TRUE(doc.load_buffer(alerts.data(), alerts.size())) << alerts;
  std::multiset<std::string> bodies;
  size_t count = 0;
  for (pugi::xml_node alert : doc.child("alerts").children("alert")) {
    ++count;
    std::string body;
    for (pugi::xml_node part : alert.child("body").children()) body += part.value();
    bodies.insert(body);
    EXPECT_EQ(std::string(alert.child("users").text().get()) + alert.child("groups").text().get(),
              std::string(alert.attribute("type").value()) == "email" ? "alice" : "noc");
  }
  EXPECT_EQ(count, 2 * (messages.size() + hosts.size()));
  for (const std::string& m : messages) {
    // The network template ends with the message.
    const bool found = std::any_of(bodies.begin(), bodies.end(), [&](const std::string& b) {
      return b.size() >= m.size() && b.compare(b.size() - m.size(), m.size(), m) == 0;
    });
    EXPECT_TRUE(found) << m;
  }

  // The CSV log: every record has the six columns, its level is a number, and
  // the hostile names stay inside the message field.
  std::vector<std::vector<std::string>> records;
  ASSERT_TRUE(ReadCsv(ReadFile(work / "logs" / "LogicProcessor.csv"), records));
  ASSERT_GT(records.size(), 1u);
  EXPECT_EQ(records[0], (std::vector<std::string>{"Time", "Level", "Severity", "Source", "Thread", "Message"}));
  size_t named = 0;
  for (size_t i = 1; i < records.size(); ++i) {
    const auto& rec = records[i];
    ASSERT_EQ(rec.size(), 6u) << "record " << i << ": " << rec[0];
    EXPECT_TRUE(rec[1] == "0" || rec[1] == "1" || rec[1] == "2") << rec[1];
    EXPECT_EQ(rec[3], "LogicProcessor");
    for (const std::string& h : hosts) named += rec[5].find(h) != std::string::npos ? 1 : 0;
  }
  EXPECT_GE(named, hosts.size());
}

}  // namespace
}  // namespace lp::e2e
