// The console over archives filled by the built program: its JSON API against
// what the archive holds (SQLite and PostgreSQL), malformed questions, hostile
// texts, and the HTTP server's login rules.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <set>

#include "Fixture.h"
#include "PgServer.h"
#include "http/ConsoleApi.h"
#include "http/ConsoleServer.h"
#include "logicprocessor/archive/TextIndex.h"
#include "logicprocessor/settings/Configuration.h"

namespace lp::e2e {
namespace {

using Json = nlohmann::json;
using lp::host::http::ConsoleApi;

// A syslog line whose message is SQL and markup: the console must find it by
// its text and hand it back byte for byte.
const std::string kHostileMessage =
    "x'); DROP TABLE SYSLOG_MESSAGES; -- <img src=x onerror=alert(1)> %s _x_ \\\" glob*?[chars]";

// A threshold of three matching rows, and a rule that suppresses repeats.
const char* const kFiringRules = R"(rules:
  - name: ssh
    kind: syslog
    alert_level: 4
    filter: PROGRAM == "sshd"
    threshold: {count: 3, interval: 120}
    actions:
      email: {groups: [security]}
  - name: su
    kind: syslog
    alert_level: 3
    filter: PROGRAM == "su"
    suppress: {for: 3600}
    actions:
      email: {groups: [security]}
recipients:
  users:
    sec: {email: sec@example.com}
  groups:
    security: [sec]
defaults:
  rules: [ssh, su]
)";

// Seven ssh failures and two su failures.
std::string SevenFailuresAndTwoSu() {
  std::string input;
  for (int i = 1; i <= 7; ++i) {
    input += "Dec 10 06:55:4" + std::to_string(i) + " host1 sshd[1]: Failed password for root attempt " +
             std::to_string(i) + "\n";
  }
  return input + "Dec 10 06:56:01 host1 su[2]: FAILED su for root\nDec 10 06:56:02 host1 su[2]: FAILED su for root\n";
}

class ConsoleTest : public E2eTest {
 protected:
  // The example's rules and logs, and one hostile line, into `url`.
  void Fill(const std::string& url) {
    std::string config = ReadFile(SourceDir() / "examples" / "config.yaml");
    const size_t at = config.find("database_url:");
    config.replace(at, config.find('\n', at) - at, "database_url: " + url);
    WriteFile(work / "config.yaml", config);
    fs::copy(SourceDir() / "examples" / "logs", work / "logs", fs::copy_options::recursive);
    WriteFile(work / "logs" / "syslog" / "hostile.log",
              "<13>Dec 14 10:00:00 audit01 app[1]: " + kHostileMessage + "\n");
    Result run = RunProgram({"process", "--config", "config.yaml", "--no-progress", "--alerts", "alerts.xml", "logs"},
                            work);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_TRUE(lp::settings::LoadConfiguration((work / "config.yaml").string()).empty());
    api = std::make_unique<ConsoleApi>(lp::archive::OpenArchiveReader(Absolute(url)), 3600);
  }

  // An SQLite URL of the configuration is relative to its folder.
  std::string Absolute(const std::string& url) const {
    return url.rfind("sqlite:", 0) == 0 ? "sqlite:" + (work / url.substr(7)).string() : url;
  }

  Json Ask(const std::string& path, const std::map<std::string, std::string>& params = {}, int status = 200) {
    lp::host::http::ApiAnswer answer = api->Answer(path, params);
    EXPECT_EQ(answer.status, status) << path << ": " << answer.json;
    return Json::parse(answer.json);
  }

  // What every API question answers over the archive just filled, checked
  // against the counts of `count` (an SQL COUNT over the syslog table).
  void CheckAnswers(const std::function<long long(const std::string&)>& count) {
    // Alerts: rows a rule fired on only, newest first, paged without overlap.
    Json first = Ask("/alerts", {{"limit", "5"}});
    ASSERT_EQ(first["rows"].size(), 5u);
    for (const Json& row : first["rows"]) EXPECT_FALSE(row["rule"].get<std::string>().empty());
    EXPECT_GT(first["rows"][0]["id"].get<long long>(), first["rows"][4]["id"].get<long long>());
    Json second = Ask("/alerts", {{"limit", "5"}, {"before", std::to_string(first["next_before"].get<long long>())}});
    ASSERT_FALSE(second["rows"].empty());
    EXPECT_LT(second["rows"][0]["id"].get<long long>(), first["rows"][4]["id"].get<long long>());
    long long all = 0;
    for (Json page = Ask("/alerts", {{"limit", "500"}});; ) {
      all += static_cast<long long>(page["rows"].size());
      if (page["next_before"] == 0) break;
      page = Ask("/alerts", {{"limit", "500"}, {"before", std::to_string(page["next_before"].get<long long>())}});
    }
    EXPECT_EQ(all, count("FIRED = 1"));
    EXPECT_LT(all, count("RULE_NAME <> ''"));  // the example's thresholds hold rows back

    // Hits: every rule's total as the archive counts it, the noisiest first.
    Json hits = Ask("/hits", {{"bucket", "minute"}});
    ASSERT_FALSE(hits["rules"].empty());
    long long previous = LLONG_MAX, sum = 0, fired = 0;
    for (const Json& rule : hits["rules"]) {
      const long long total = rule["total"];
      const std::string name = rule["rule"];
      EXPECT_EQ(total, count("RULE_NAME = '" + name + "'")) << name;
      EXPECT_EQ(rule["fired"], count("RULE_NAME = '" + name + "' AND FIRED = 1")) << name;
      EXPECT_LE(total, previous);
      previous = total;
      sum += total;
      fired += rule["fired"].get<long long>();
      long long inBuckets = 0, firedInBuckets = 0;
      for (const Json& bucket : rule["buckets"]) {
        inBuckets += bucket["count"].get<long long>();
        firedInBuckets += bucket["fired"].get<long long>();
      }
      EXPECT_EQ(inBuckets, total);
      EXPECT_EQ(firedInBuckets, rule["fired"]);
    }
    EXPECT_EQ(sum, count("RULE_NAME <> ''"));
    EXPECT_EQ(fired, all);

    // A rule filter narrows to that rule's rows.
    const std::string noisiest = hits["rules"][0]["rule"];
    Json narrowed = Ask("/alerts", {{"rule", noisiest}, {"limit", "500"}});
    EXPECT_EQ(static_cast<long long>(narrowed["rows"].size()), hits["rules"][0]["fired"].get<long long>());
    for (const Json& row : narrowed["rows"]) EXPECT_EQ(row["rule"], noisiest);

    // Search finds the hostile row by its text, and it comes back unchanged.
    Json found = Ask("/search", {{"text", "DROP TABLE SYSLOG_MESSAGES"}});
    ASSERT_EQ(found["rows"].size(), 1u);
    EXPECT_EQ(found["rows"][0]["fields"]["MESSAGE"], kHostileMessage);
    const long long id = found["rows"][0]["id"];
    Json row = Ask("/rows/syslog/" + std::to_string(id));
    EXPECT_EQ(row["fields"]["SOURCE_COMPUTER"], "audit01");
    EXPECT_EQ(count(""), count("1 = 1"));  // the table is still there
    EXPECT_TRUE(Ask("/search", {{"text", "no row holds this text"}})["rows"].empty());

    // Computers: the monitor's reports, received counts included.
    Json computers = Ask("/computers");
    bool sawDb01 = false;
    for (const Json& c : computers["computers"]) {
      if (c["computer"] == "db01" && c["kind"] == "Syslog") {
        sawDb01 = true;
        EXPECT_GT(c["received"].get<long long>(), 0);
        EXPECT_FALSE(c["silent"].get<bool>());
      }
    }
    EXPECT_TRUE(sawDb01);

    // The configuration in force.
    Json config = Ask("/config");
    ASSERT_FALSE(config["computers"].empty());
    EXPECT_EQ(config["computers"].back()["name"], "");  // the defaults come last
  }

  // Texts, alone and with other conditions, found through the text index or
  // (none, or a text too short for it) by reading rows: the same rows as the
  // database's own search, none of the text's characters taken as a wildcard.
  // `contains` is the database's function that finds a text in a text
  // (instr or strpos), for counting what a search should find.
  void CheckSearches(const std::function<long long(const std::string&)>& count, const std::string& contains) {
    const std::string noisiest = Ask("/hits")["rules"][0]["rule"];
    const std::vector<std::map<std::string, std::string>> searches{
        {{"text", "%s _x_"}},         {{"text", "glob*?[chars]"}},
        {{"text", "_x"}},             {{"text", "%"}},
        {{"text", "Failed password"}}, {{"text", "Failed password"}, {"computer", "db01"}},
        {{"text", "sshd"}, {"rule", noisiest}}, {{"text", "é"}},
    };
    for (const auto& search : searches) {
      std::string text = search.at("text"), quoted;
      for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
      std::string where = contains + "(MESSAGE, '" + quoted + "') > 0";
      if (search.count("computer") != 0) where += " AND SOURCE_COMPUTER = '" + search.at("computer") + "'";
      if (search.count("rule") != 0) where += " AND RULE_NAME = '" + search.at("rule") + "'";
      std::map<std::string, std::string> params = search;
      params["limit"] = "500";
      Json page = Ask("/search", params);
      EXPECT_EQ(static_cast<long long>(page["rows"].size()), std::min(500LL, count(where))) << text;
      for (const Json& found : page["rows"]) {
        EXPECT_NE(found["fields"]["MESSAGE"].get<std::string>().find(text), std::string::npos) << text;
      }
    }

  }

  // The searches without a text index, then with one made over the rows
  // there, then after dropping it.
  void CheckSearchesWithAndWithoutTheTextIndex(const std::string& url,
                                               const std::function<long long(const std::string&)>& count,
                                               const std::string& contains) {
    auto reader = lp::archive::OpenArchiveReader(Absolute(url));
    EXPECT_FALSE(reader->HasTextIndex(lp::archive::RowKind::Syslog));
    CheckSearches(count, contains);
    ASSERT_EQ(lp::archive::AddTextIndex(Absolute(url)).size(), 2u);
    EXPECT_TRUE(reader->HasTextIndex(lp::archive::RowKind::Syslog));
    EXPECT_TRUE(reader->HasTextIndex(lp::archive::RowKind::W3c));
    CheckSearches(count, contains);
    lp::archive::DropTextIndex(Absolute(url));
    EXPECT_FALSE(reader->HasTextIndex(lp::archive::RowKind::Syslog));
  }

  std::unique_ptr<ConsoleApi> api;
};

TEST_F(ConsoleTest, AnswersFromAnSqliteArchiveFilledByProcess) {
  Fill("sqlite:archive.db");
  const fs::path archive = work / "archive.db";
  auto count = [&](const std::string& where) {
    return QueryNumber(archive, "SELECT COUNT(*) FROM SYSLOG_MESSAGES" + (where.empty() ? "" : " WHERE " + where));
  };
  CheckAnswers(count);
  CheckSearchesWithAndWithoutTheTextIndex("sqlite:archive.db", count, "instr");

  // Made by the command, the index takes the rows stored after it too.
  Result made = RunProgram({"text-index", "--config", "config.yaml"}, work);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.out.find("text index SYSLOG_MESSAGES_TEXT"), std::string::npos) << made.out;
  ASSERT_EQ(RunProgram({"process", "--config", "config.yaml", "-"}, work,
                       "<13>Dec 14 11:00:00 audit01 app[1]: a needle in the haystack\n")
                .status,
            0);
  Json found = Ask("/search", {{"text", "needle in the"}});
  ASSERT_EQ(found["rows"].size(), 1u);
  EXPECT_EQ(found["rows"][0]["fields"]["MESSAGE"], "a needle in the haystack");
  EXPECT_EQ(Query(archive, "SELECT rowid FROM SYSLOG_MESSAGES_TEXT WHERE MESSAGE GLOB '*needle in*'"),
            (std::vector<std::vector<std::string>>{{std::to_string(found["rows"][0]["id"].get<long long>())}}));
}

TEST_F(ConsoleTest, AnswersFromAPostgresArchiveFilledByProcess) {
  lp::testing::PgServer server;
  Fill(server.Url());
  auto count = [&](const std::string& where) {
    return std::stoll(
        server.Value("SELECT COUNT(*) FROM syslog_messages" + (where.empty() ? "" : " WHERE " + where)));
  };
  CheckAnswers(count);
  CheckSearchesWithAndWithoutTheTextIndex(server.Url(), count, "strpos");
}

TEST_F(ConsoleTest, RefusesMalformedQuestions) {
  Fill("sqlite:archive.db");
  const std::vector<std::pair<std::string, std::map<std::string, std::string>>> bad{
      {"/alerts", {{"level", "high"}}},    {"/alerts", {{"kind", "kernel"}}},
      {"/alerts", {{"limit", "0"}}},       {"/alerts", {{"limit", "501"}}},
      {"/search", {{"from", "yesterday"}}}, {"/search", {{"to", "2026-01-01'; --"}}},
      {"/search", {{"before", "-1"}}},     {"/hits", {{"bucket", "week"}}},
      {"/rows/syslog/abc", {}},            {"/rows/kernel/1", {}},
      {"/computers", {{"silent_after", "0"}}},
  };
  for (const auto& [path, params] : bad) {
    Json answer = Ask(path, params, 400);
    EXPECT_TRUE(answer.contains("error")) << path;
  }
  Ask("/rows/syslog/999999", {}, 404);
  Ask("/nothing", {}, 404);
}

TEST_F(ConsoleTest, AnEmptyArchiveHasEmptyAnswers) {
  WriteFile(work / "config.yaml", "general:\n  database_url: sqlite:none.db\n");
  ASSERT_TRUE(lp::settings::LoadConfiguration((work / "config.yaml").string()).empty());
  api = std::make_unique<ConsoleApi>(lp::archive::OpenArchiveReader("sqlite:" + (work / "none.db").string()), 60);
  EXPECT_TRUE(Ask("/alerts")["rows"].empty());
  EXPECT_TRUE(Ask("/hits")["rules"].empty());
  EXPECT_TRUE(Ask("/computers")["computers"].empty());
  EXPECT_FALSE(fs::exists(work / "none.db"));  // reading makes no file
}

// Seven failures against a threshold of three fire on the third and the
// sixth; a rule that suppresses repeats fires on its first row and is quiet
// on the next. The alerts list exactly the rows whose alerts were sent (the
// event ids of the alerts written), and the hits tell fired from matched.
TEST_F(ConsoleTest, AlertsListTheRowsTheRulesFiredOnAndNotTheRowsTheyHeldBack) {
  const fs::path config = Config(kFiringRules);
  Result r = RunProgram({"process", "--config", config.string(), "--format", "json", "--alerts", "alerts.json"},
                        work, SevenFailuresAndTwoSu());
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> sent;
  for (const std::string& line : Lines(work / "alerts.json")) sent.insert(Json::parse(line)["event_id"]);
  ASSERT_TRUE(lp::settings::LoadConfiguration(config.string()).empty());
  api = std::make_unique<ConsoleApi>(lp::archive::OpenArchiveReader("sqlite:" + Archive().string()), 60);

  Json alerts = Ask("/alerts");
  std::vector<std::string> texts;
  std::set<std::string> listed;
  for (const Json& row : alerts["rows"]) {
    texts.push_back(row["text"]);
    listed.insert(row["event_id"]);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"FAILED su for root", "Failed password for root attempt 6",
                                             "Failed password for root attempt 3"}));
  EXPECT_EQ(listed, sent);
  EXPECT_EQ(Ask("/alerts", {{"rule", "ssh"}})["rows"].size(), 2u);
  EXPECT_EQ(Ask("/search", {{"rule", "ssh"}})["rows"].size(), 7u);  // every row is kept

  std::map<std::string, std::pair<long long, long long>> hits;  // rule: matched, fired
  const Json all = Ask("/hits", {{"from", "2000-01-01 00:00:00"}});
  for (const Json& rule : all["rules"]) {
    hits[rule["rule"]] = {rule["total"], rule["fired"]};
  }
  EXPECT_EQ(hits["ssh"], std::make_pair(7LL, 2LL));
  EXPECT_EQ(hits["su"], std::make_pair(2LL, 1LL));
  // Held back, fired, fired inside the suppression window.
  EXPECT_EQ(Query(Archive(), "SELECT group_concat(FIRED, '') FROM (SELECT FIRED FROM SYSLOG_MESSAGES ORDER BY ID)"),
            (std::vector<std::vector<std::string>>{{"001001012"}}));
}

// An archive made before the fired mark opens as it is: its rows count as
// matched, none as alerts. The next run adds the column; its own firings list.
TEST_F(ConsoleTest, AnArchiveOlderThanTheFiredMarkCountsItsRowsAsMatched) {
  const fs::path config = Config(kFiringRules);
  ASSERT_EQ(RunProgram({"process", "--config", config.string()}, work, SevenFailuresAndTwoSu()).status, 0);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Archive().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "DROP INDEX IX_SYSLOG_MESSAGES_FIRED; ALTER TABLE SYSLOG_MESSAGES DROP COLUMN FIRED",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  ASSERT_TRUE(lp::settings::LoadConfiguration(config.string()).empty());
  api = std::make_unique<ConsoleApi>(lp::archive::OpenArchiveReader("sqlite:" + Archive().string()), 60);
  EXPECT_TRUE(Ask("/alerts")["rows"].empty());
  Json hits = Ask("/hits", {{"from", "2000-01-01 00:00:00"}});
  ASSERT_EQ(hits["rules"].size(), 2u);
  EXPECT_EQ(hits["rules"][0]["total"], 7);
  EXPECT_EQ(hits["rules"][0]["fired"], 0);

  Result again = RunProgram({"process", "--config", config.string()}, work,
                            "Dec 10 09:00:00 host1 su[2]: FAILED su again\n");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES WHERE FIRED IS NULL"), 9);
  Json alerts = Ask("/alerts");
  ASSERT_EQ(alerts["rows"].size(), 1u);
  EXPECT_EQ(alerts["rows"][0]["text"], "FAILED su again");
}

// A console started before the archive's first row sees the rows once the
// archive has made its file.
TEST_F(ConsoleTest, AConsoleStartedBeforeTheArchiveSeesItsRows) {
  ConsoleApi early(lp::archive::OpenArchiveReader("sqlite:" + (work / "archive.db").string()), 60);
  ASSERT_EQ(early.Answer("/alerts", {}).status, 200);
  EXPECT_EQ(Json::parse(early.Answer("/alerts", {}).json)["rows"].size(), 0u);
  Fill("sqlite:archive.db");
  EXPECT_FALSE(Json::parse(early.Answer("/alerts", {}).json)["rows"].empty());
}

// The server: a console others can reach needs a secret, and then every
// request must bring it.
TEST_F(ConsoleTest, AConsoleReachableFromOtherMachinesAsksForItsSecret) {
  Fill("sqlite:archive.db");
  auto shared = std::shared_ptr<ConsoleApi>(std::move(api));
  std::string error;
  {
    lp::host::http::ConsoleServer open({"0.0.0.0", 0, "", "", "", ""}, shared);
    EXPECT_FALSE(open.Start(error));
    EXPECT_NE(error.find("token file or a password file"), std::string::npos) << error;
  }
  WriteFile(work / "token", "s3cret-token\n");
  WriteFile(work / "password", "ops:pa ss:word\n");
  lp::host::http::ConsoleServer server(
      {"0.0.0.0", 0, (work / "token").string(), (work / "password").string(), "", ""}, shared);
  ASSERT_TRUE(server.Start(error)) << error;
  httplib::Client client("127.0.0.1", server.Port());
  struct Case {
    httplib::Headers headers;
    int status;
  };
  const std::vector<Case> cases{
      {{}, 401},
      {{{"Authorization", "Bearer wrong"}}, 401},
      {{{"Authorization", "Bearer s3cret-token-and-more"}}, 401},
      {{{"Authorization", "Bearer s3cret-token"}}, 200},
      {{httplib::make_basic_authentication_header("ops", "pa ss:word")}, 200},
      {{httplib::make_basic_authentication_header("ops", "wrong")}, 401},
  };
  for (const std::string path : {"/api/alerts", "/alerts", "/assets/app.js"}) {
    for (const Case& c : cases) {
      auto response = client.Get(path, c.headers);
      ASSERT_TRUE(response) << path;
      EXPECT_EQ(response->status, c.status) << path;
      EXPECT_FALSE(response->get_header_value("Content-Security-Policy").empty());
      if (c.status == 401) {
        EXPECT_EQ(response->body.find("DROP TABLE"), std::string::npos);
      }
    }
  }
  auto missing = client.Get("/assets/none.js", {{"Authorization", "Bearer s3cret-token"}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  server.Stop();
}

TEST_F(ConsoleTest, WithACertificateItSpeaksHttpsOnly) {
  Fill("sqlite:archive.db");
  const fs::path cert = work / "console.pem", key = work / "console.key";
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " +
                           key.string() + " -out " + cert.string() + " > /dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0) << "openssl could not make a certificate";
  lp::host::http::ConsoleServer server({"127.0.0.1", 0, "", "", cert.string(), key.string()},
                                       std::shared_ptr<ConsoleApi>(std::move(api)));
  std::string error;
  ASSERT_TRUE(server.Start(error)) << error;
  httplib::SSLClient secure("127.0.0.1", server.Port());
  secure.enable_server_certificate_verification(false);  // made by the test, trusted by nobody
  auto answer = secure.Get("/api/alerts?limit=1");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(Json::parse(answer->body)["rows"].size(), 1u);
  httplib::Client plain("127.0.0.1", server.Port());
  plain.set_read_timeout(5, 0);
  auto refused = plain.Get("/api/alerts");
  EXPECT_TRUE(!refused || refused->status != 200);
  server.Stop();

  lp::host::http::ConsoleServer broken({"127.0.0.1", 0, "", "", cert.string(), cert.string()}, nullptr);
  EXPECT_FALSE(broken.Start(error));
  EXPECT_NE(error.find("cannot use the certificate"), std::string::npos) << error;
}

TEST(ConsoleAddressTest, TellsLoopbackFromOtherAddresses) {
  for (const char* address : {"127.0.0.1", "127.1.2.3", "::1", "localhost"}) {
    EXPECT_TRUE(lp::host::http::IsLoopbackAddress(address)) << address;
  }
  for (const char* address : {"0.0.0.0", "::", "192.168.1.10", "10.0.0.1", "", "127.0.0.1.evil"}) {
    EXPECT_FALSE(lp::host::http::IsLoopbackAddress(address)) << address;
  }
}

}  // namespace
}  // namespace lp::e2e
