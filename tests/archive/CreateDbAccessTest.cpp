// CreateDbAccess takes the database URL and the log directory from the
// general settings; the shared store code's rules for names, URLs and values.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "ArchiveTestSupport.h"
#include "logicprocessor/Database.h"
#include "logicprocessor/RulesSettings.h"
#include "logicprocessor/archive/Archive.h"
#include "store/Database.h"
#include "store/Schema.h"

namespace {

// What the fake general settings answer.
std::u16string settingsUrl;
std::u16string settingsLogDirectory;
bool settingsRaise = false;

class FakeGeneralSettings final : public IGeneralSettings {
 public:
  void Release() override { delete this; }
  const char16_t* GetLogDirectory() override { return settingsLogDirectory.c_str(); }
  bool IsDebugLogging() override { return false; }
  const char16_t* GetDatabaseUrl() override { return settingsUrl.c_str(); }
  CommandLimits GetCommandLimits() override { return CommandLimits{0, 32, 256, 50}; }
  bool IsCommandErrorOutputLogged() override { return false; }

 private:
  ~FakeGeneralSettings() = default;
};

}  // namespace

extern "C" IGeneralSettings* CreateGeneralSettings() {
  if (settingsRaise) throw std::runtime_error("no configuration");
  return new FakeGeneralSettings();
}

namespace {

using lp::testing::DbAccessPtr;
namespace fs = std::filesystem;

class CreateDbAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settingsUrl.clear();
    settingsLogDirectory.clear();
    settingsRaise = false;
  }
  lp::testing::TempFolder folder;
};

std::u16string U16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

TEST_F(CreateDbAccessTest, TheSettingsNameTheSqliteFile) {
  const std::string file = folder.File("db/here.db");
  settingsUrl = U16("sqlite:" + file);
  DbAccessPtr db(CreateDbAccess());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->Connect(), 0);
  EXPECT_TRUE(db->IsConnected());
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(CreateDbAccessTest, NoUrlMeansTheEmbeddedDefault) {
  const fs::path before = fs::current_path();
  fs::current_path(folder.Path());
  {
    DbAccessPtr db(CreateDbAccess());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->Connect(), 0);
  }
  EXPECT_TRUE(fs::exists(folder.File("var/archive.db")));
  fs::current_path(before);
}

TEST_F(CreateDbAccessTest, TheSpoolLivesInTheLogDirectory) {
  // A server that is not there: the spool takes the rows.
  settingsUrl = U16("postgresql:///lptest?host=" + folder.File("no-server") + "&port=5999");
  settingsLogDirectory = U16(folder.File("logs"));
  DbAccessPtr db(CreateDbAccess());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->Connect(), 0);
  EXPECT_TRUE(db->IsConnected());
  EXPECT_TRUE(fs::exists(folder.File("logs/LogicProcessor-spool.db")));
}

TEST_F(CreateDbAccessTest, BadUrlsAndMissingSettingsGiveNoObject) {
  for (const char* url : {"mysql://host/db", "sqlite:", "archive.db", "http://x"}) {
    settingsUrl = U16(url);
    EXPECT_EQ(CreateDbAccess(), nullptr) << url;
  }
  settingsRaise = true;
  EXPECT_EQ(CreateDbAccess(), nullptr);
}

TEST(StoreRulesTest, PasswordsNeverReachMessages) {
  const std::pair<const char*, const char*> cases[] = {
      {"postgresql://lp:s3cret@db.example:5432/archive", "postgresql://lp:***@db.example:5432/archive"},
      {"postgresql://lp@db/archive?password=s3cret&sslmode=require",
       "postgresql://lp@db/archive?password=***&sslmode=require"},
      {"postgres://u:p%40ss@h/d", "postgres://u:***@h/d"},
      {"postgresql:///lptest?host=/tmp/x", "postgresql:///lptest?host=/tmp/x"},
      {"sqlite:var/archive.db", "sqlite:var/archive.db"},
      // The userinfo ends at the '@' before the host, whatever the password holds.
      {"postgresql://lp:pa/ss@db/archive", "postgresql://lp:***@db/archive"},
      {"postgresql://lp:a?b#c@db:5432/archive?sslmode=require", "postgresql://lp:***@db:5432/archive?sslmode=require"},
      {"postgresql://lp:x@y@db/archive", "postgresql://lp:***@db/archive"},
      {"postgresql://lp@db/archive?application_name=a@b&password=pw", "postgresql://lp@db/archive?application_name=a@b&password=***"},
  };
  for (const auto& [url, redacted] : cases) EXPECT_EQ(lp::store::RedactUrl(url), redacted);
  // libpq's own messages: the connection's password, and any URL they quote.
  EXPECT_EQ(lp::store::RedactSecrets("invalid integer value \"hunter2\" for connection option \"port\"", "hunter2"),
            "invalid integer value \"***\" for connection option \"port\"");
  EXPECT_EQ(lp::store::RedactSecrets("bad URI \"postgresql://u:pa/ss@h/d\": no", ""), "bad URI \"postgresql://u:***@h/d\": no");
  EXPECT_EQ(lp::store::RedactSecrets("conninfo host=h password=pw port=1", ""), "conninfo host=h password=*** port=1");
  // A password with '/', '?', '#' or '@' unencoded is refused: libpq would
  // read part of it as the host or the port, and quote it.
  for (const char* url : {"postgresql://lp:pa/ss@h/d", "postgresql://lp:a?b@h/d", "postgres://lp:x@y@h/d"}) {
    try {
      lp::store::MakeDatabase(url, {});
      ADD_FAILURE() << url;
    } catch (const std::invalid_argument& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("percent-encoded"), std::string::npos) << message;
      for (const char* piece : {"pa/ss", "a?b", "x@y"}) EXPECT_EQ(message.find(piece), std::string::npos) << message;
    }
  }
  try {
    lp::store::MakeDatabase("mysql://root:hunter2@h/d", {});
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
  }
}

TEST(StoreRulesTest, IdentifiersAreUpperCaseWordsOnly) {
  for (const char* good : {"MESSAGE", "CS_URI_STEM", "_X", "A1"}) {
    EXPECT_TRUE(lp::store::IsValidIdentifier(good)) << good;
  }
  for (const char* bad : {"", "message", "1A", "A-B", "A B", "A\"B", "A;B", "Ä"}) {
    EXPECT_FALSE(lp::store::IsValidIdentifier(bad)) << bad;
  }
  EXPECT_TRUE(lp::store::IsValidIdentifier(std::string(63, 'A')));
  EXPECT_FALSE(lp::store::IsValidIdentifier(std::string(64, 'A')));
}

TEST(StoreRulesTest, TimestampsRoundTripAndSortAsTime) {
  const EventTimestamp values[] = {{2024, 2, 29, 23, 59, 58, 123456789},
                                   {0, 0, 0, 0, 0, 0, 0},
                                   {-5, 1, 1, 0, 0, 0, 0},
                                   {2024, 1, 1, 65535, 65535, 65535, 4294967295u}};
  for (const EventTimestamp& v : values) {
    char text[lp::store::kTimestampTextSize];
    size_t n = lp::store::FormatTimestamp(v, text);
    EventTimestamp back{};
    ASSERT_TRUE(lp::store::ParseTimestamp(std::string_view(text, n), back)) << text;
    EXPECT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
  }
  // The text is what the printf form gives, at the edges of each field's
  // width and past them.
  const EventTimestamp edges[] = {{2024, 2, 29, 23, 59, 58, 123456789}, {9999, 99, 99, 99, 99, 99, 999999999},
                                  {10000, 1, 2, 3, 4, 5, 6},            {999, 9, 9, 9, 9, 9, 9},
                                  {2024, 100, 1, 0, 0, 0, 0},           {2024, 1, 1, 0, 0, 100, 1000000000},
                                  {-1, 12, 31, 0, 0, 0, 10}};
  for (const EventTimestamp& v : edges) {
    char text[lp::store::kTimestampTextSize];
    char expected[64];
    std::snprintf(expected, sizeof expected, "%04d-%02u-%02u %02u:%02u:%02u.%09u", v.year, unsigned{v.month},
                  unsigned{v.day}, unsigned{v.hour}, unsigned{v.minute}, unsigned{v.second}, v.fraction);
    EXPECT_EQ(std::string_view(text, lp::store::FormatTimestamp(v, text)), expected);
  }
  char a[lp::store::kTimestampTextSize];
  char b[lp::store::kTimestampTextSize];
  lp::store::FormatTimestamp({2024, 9, 30, 23, 0, 0, 0}, a);
  lp::store::FormatTimestamp({2024, 10, 1, 1, 0, 0, 0}, b);
  EXPECT_LT(std::string(a), std::string(b));
  EventTimestamp ignored{};
  for (const char* bad : {"", "2024-01-01", "2024-01-01 00:00:00", "x024-01-01 00:00:00.0",
                          "2024-01-01 00:00:00.0 "}) {
    EXPECT_FALSE(lp::store::ParseTimestamp(bad, ignored)) << bad;
  }
}

}  // namespace
