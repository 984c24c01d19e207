// The archive against a real SQLite file and a real PostgreSQL server: what
// lands in the tables, what is refused, and the tables' shape.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ArchiveTestSupport.h"
#include "PgServer.h"
#include "logicprocessor/archive/Archive.h"
#include "logicprocessor/common/Utf.h"

namespace {

using lp::rowset::Column;
using lp::rowset::Rowset;
using lp::testing::DbAccessPtr;
using lp::testing::RecordsetPtr;
using Rows = std::vector<std::vector<std::string>>;

using lp::testing::SuiteServer;

// Collects the archive's log through the callback that Open sets. Both methods take the mutex, so
// a line may arrive from another thread while a test is searching the list.
struct Messages {
  std::mutex mutex;
  std::vector<std::string> lines;
  // The level goes in front as text, so level 1 with "refused" becomes "1 refused". Contains sees
  // that prefix too, and a search for a bare digit could match the level.
  void Add(int level, const std::string& text) {
    std::lock_guard lock(mutex);
    lines.push_back(std::to_string(level) + " " + text);
  }
  bool Contains(const std::string& part) {
    std::lock_guard lock(mutex);
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

enum class Kind { Sqlite, Postgres };

// Runs each test once per backend. The tests write through the archive but read back through
// Query, which goes round the archive to the server or the file, so a passing check shows what
// really reached the tables and not what the archive reports about itself.
class ArchiveTest : public ::testing::TestWithParam<Kind> {
 protected:
  // Prepares an empty database but does not open the archive; each test calls Open itself. A
  // SQLite test gets its own temporary folder, while the PostgreSQL tests share one server and
  // must clear what earlier tests left there.
  void SetUp() override {
    if (GetParam() == Kind::Postgres) {
      // The canary table has to go as well: the CREATE TABLE below has no IF NOT EXISTS and would
      // fail from the second test on.
      SuiteServer().Query(
          "DROP TABLE IF EXISTS syslog_messages, w3celf_entries, lp_archive_batches, canary");
      url = SuiteServer().Url();
    } else {
      url = "sqlite:" + folder.File("data/archive.db");
    }
    // Several texts, column names and queries in these tests try to drop this table. It stays
    // empty, so a count of 0 shows that it still exists; if it were gone, the count itself would
    // fail. For SQLite this call also creates the folder and the database file before the archive
    // opens them.
    Exec("CREATE TABLE CANARY (X INTEGER)");
  }

  // Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
  // that returns one. The log callback holds the fixture's this pointer, which is valid because
  // the returned pointer lives in the test body and is destroyed before the fixture.
  DbAccessPtr Open() {
    lp::archive::Options options;
    options.spoolPath = folder.File("spool.db");
    options.log = [this](int level, const std::string& text) { messages.Add(level, text); };
    DbAccessPtr db(lp::archive::CreateDbAccessForUrl(url, options));
    EXPECT_NE(db, nullptr);
    if (db) {
      EXPECT_EQ(db->Connect(), 0);
    }
    return db;
  }

  // Gives every value as text, whichever backend it came from, so numbers are compared as strings.
  // Unquoted upper-case names work on both: PostgreSQL folds them to lower case and SQLite ignores
  // case.
  Rows Query(const std::string& sql) {
    if (GetParam() == Kind::Postgres) return SuiteServer().Query(sql);
    return lp::testing::SqliteQuery(folder.File("data/archive.db"), sql);
  }
  // The first column of the first row. A result without rows makes at() throw, which fails the
  // test instead of reading past the end.
  std::string Value(const std::string& sql) { return Query(sql).at(0).at(0); }

  void Exec(const std::string& sql) {
    if (GetParam() == Kind::Postgres) {
      SuiteServer().Query(sql);
      return;
    }
    // sqlite3_open creates a missing file but not a missing folder.
    std::filesystem::create_directories(folder.File("data"));
    sqlite3* db = nullptr;
    sqlite3_open(folder.File("data/archive.db").c_str(), &db);
    char* error = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    // The text is copied before sqlite3_free releases it, and the pointer stays null when the
    // statement succeeded. The result is asserted last, so the handle is closed on failure too.
    std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
  }

  long Count(const std::string& table) { return std::stol(Value("SELECT COUNT(*) FROM " + table)); }

  lp::testing::TempFolder folder;
  std::string url;
  Messages messages;
};

// The texts that must come back exactly as they went in.
const std::u16string kTexts[] = {
    u"plain text",
    u"",
    u"caf\u00e9 \u65e5\u672c\u8a9e \u0417\u0434\u0440\u0430\u0432\u0441\u0442\u0432\u0443\u0439 \U0001F600",
    u"O'Brien said \"hello\" and ''doubled''",
    u"C:\\Windows\\System32 \\n is not a newline \\\\ \\.",
    u"'); DROP TABLE CANARY; --",
    u"x' OR '1'='1",
    u"Robert\"); DELETE FROM SYSLOG_MESSAGES WHERE (\"1\"=\"1",
    u"$1 $$dollar$$ ? ?1 :name @p %s %n \\N",
    u"tab\there\nnew line\r\nend",
    std::u16string(20000, u'\u00e9'),
};

// Texts, integers and timestamps repeat in cycles of 11, 5 and 4 over 33 rows, so their
// combinations vary. Every third row is discarded, and as 11 is no multiple of 3, each text is
// dropped once and kept twice: the empty text sits in rows 1, 12 and 23, of which row 1 is
// dropped.
TEST_P(ArchiveTest, ValuesLandExactlyAndDiscardedRowsDoNot) {
  DbAccessPtr db = Open();
  RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
  ASSERT_NE(syslog, nullptr);

  Rowset rowset(lp::rowset::SyslogColumns());
  const int32_t message = rowset.GetColumnIndex(u"MESSAGE");
  const int32_t data = rowset.GetColumnIndex(u"STRUCTURED_DATA");
  const int32_t facility = rowset.GetColumnIndex(u"FACILITY");
  const int32_t severity = rowset.GetColumnIndex(u"SEVERITY");
  const int32_t date = rowset.GetColumnIndex(u"DATE");
  const int32_t time = rowset.GetColumnIndex(u"TIME");
  const int32_t integers[] = {INT32_MIN, -1, 0, 1, INT32_MAX};
  // The fields are expected back as given, without a range check: row 3 must read "2038-01-19
  // 65535:65535:65535.999999999", and the all-zero stamp must come back as zeros, not as a null.
  const EventTimestamp stamps[] = {{2024, 2, 29, 23, 59, 58, 123456789},
                                   {0, 0, 0, 0, 0, 0, 0},
                                   {1999, 12, 31, 0, 0, 0, 1},
                                   {2038, 1, 19, 65535, 65535, 65535, 999999999}};
  std::vector<int> kept;
  const int kRows = 3 * static_cast<int>(std::size(kTexts));
  for (int i = 0; i < kRows; ++i) {
    lp::rowset::Row& row = rowset.AddRow();
    const std::u16string& text = kTexts[static_cast<size_t>(i) % std::size(kTexts)];
    row.SetText(message, text);
    row.SetText(data, text);
    row.SetInteger(facility, integers[static_cast<size_t>(i) % std::size(integers)]);
    // SEVERITY carries the row's index, so a row read back tells which input row it was.
    row.SetInteger(severity, i);
    row.SetTimestamp(date, stamps[static_cast<size_t>(i) % std::size(stamps)]);
    // TIME takes the stamp after the one in DATE, so swapping the two columns would show in the
    // DATE check.
    row.SetTimestamp(time, stamps[static_cast<size_t>(i + 1) % std::size(stamps)]);
  }
  for (int i = 0; i < kRows; ++i) {
    if (i % 3 == 1) {
      rowset.DiscardRow(i);
    } else {
      kept.push_back(i);
    }
  }
  // StoreRows returns the number of rows it kept, here 22 of 33, not the size of the rowset.
  EXPECT_EQ(syslog->StoreRows(&rowset), static_cast<int32_t>(kept.size()));

  Rows rows = Query(
      "SELECT SEVERITY, MESSAGE, STRUCTURED_DATA, FACILITY, DATE, TIME, PROGRAM FROM SYSLOG_MESSAGES "
      "ORDER BY ID");
  // Must be an ASSERT: the loop below indexes rows by the positions in kept.
  ASSERT_EQ(rows.size(), kept.size());
  for (size_t k = 0; k < kept.size(); ++k) {
    const int i = kept[k];
    std::u16string text = kTexts[static_cast<size_t>(i) % std::size(kTexts)];
    std::string expected = lp::text::ToUtf8(text);
    char stamp[64];
    const EventTimestamp& d = stamps[static_cast<size_t>(i) % std::size(stamps)];
    // The widths are minimums, so 65535 is printed whole. The fraction is padded to nine digits: 1
    // becomes "000000001".
    std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02u %02u:%02u:%02u.%09u", d.year, d.month, d.day,
                  d.hour, d.minute, d.second, d.fraction);
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(rows[k][0], std::to_string(i));
    EXPECT_EQ(rows[k][1], expected);
    EXPECT_EQ(rows[k][2], expected);
    EXPECT_EQ(rows[k][3], std::to_string(integers[static_cast<size_t>(i) % std::size(integers)]));
    EXPECT_EQ(rows[k][4], stamp);
    EXPECT_EQ(rows[k][6], "");  // an empty text is stored as an empty text, not a null
  }
  EXPECT_EQ(Count("CANARY"), 0);
}

TEST_P(ArchiveTest, TextWithZeroCharacter) {
  DbAccessPtr db = Open();
  RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
  Rowset rowset(lp::rowset::SyslogColumns());
  // The length is given explicitly, since a string built from the bare literal would end at the
  // zero character.
  rowset.AddRow().SetText(rowset.GetColumnIndex(u"MESSAGE"), std::u16string(u"a\0b", 3));
  syslog->StoreRows(&rowset);
  // SQLite keeps the character; PostgreSQL text cannot hold it and gets U+FFFD.
  const std::string expected =
      GetParam() == Kind::Sqlite ? std::string("a\0b", 3) : std::string("a\xEF\xBF\xBD" "b");
  EXPECT_EQ(Value("SELECT MESSAGE FROM SYSLOG_MESSAGES"), expected);
}

TEST_P(ArchiveTest, UnpairedSurrogatesBecomeReplacementCharacters) {
  DbAccessPtr db = Open();
  RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
  Rowset rowset(lp::rowset::SyslogColumns());
  const int32_t message = rowset.GetColumnIndex(u"MESSAGE");
  struct Case {
    std::u16string text;
    std::string stored;
  };
  // Some literals are split in two because a hex escape takes every hex digit that follows: in
  // "\xBDb" the b would become part of the escape.
  const Case cases[] = {
      {u"a\xD800" u"b", "a\xEF\xBF\xBD" "b"},  // a high surrogate before a letter, which stays
      {u"\xDC00" u"z", "\xEF\xBF\xBD" "z"},
      {u"end\xD83D", "end\xEF\xBF\xBD"},
      {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},  // a pair is one character
  };
  for (const Case& c : cases) rowset.AddRow().SetText(message, c.text);
  EXPECT_EQ(syslog->StoreRows(&rowset), static_cast<int32_t>(std::size(cases)));
  Rows rows = Query("SELECT MESSAGE FROM SYSLOG_MESSAGES ORDER BY ID");
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i][0], cases[i].stored) << i;
}

// Each batch has 1000 rows, of which 143 are discarded (3, 10, ... 997), leaving 857. Ten rows, 40
// to 940, get long texts; row 640 is both long and discarded, so nine long ones are stored among
// the short ones.
TEST_P(ArchiveTest, LargeBatchesLandWholeAndInOrder) {
  DbAccessPtr db = Open();
  RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
  Rowset rowset(lp::rowset::SyslogColumns());
  const int32_t message = rowset.GetColumnIndex(u"MESSAGE");
  std::vector<std::string> expected;
  // Runs on across the batches, so the second holds rows 1000 to 1999, and a batch that was
  // repeated, lost or put out of order would show in the comparison.
  int next = 0;
  // Batches of the host's size (rows go in groups; what is left, and rows
  // with long texts, one by one), with discarded rows between, stored twice
  // through the same statements.
  for (int batch = 0; batch < 2; ++batch) {
    rowset.Clear();
    lp::testing::FillSyslog(rowset, "row", next, 1000);
    for (int i = 0; i < 1000; ++i) {
      std::u16string text = lp::text::ToUtf16("row " + std::to_string(next + i));
      if (i % 100 == 40) {
        // 450,000 bytes of UTF-8 each: a few of them fill the group's buffer.
        text += std::u16string(150000, u'\u65e5');
        rowset.MutableRow(i).SetText(message, text);
      }
      // Discarding comes after the long text is set, so row 640 shows that a long row can be
      // dropped as well.
      if (i % 7 == 3) {
        rowset.DiscardRow(i);
      } else {
        expected.push_back(lp::text::ToUtf8(text));
      }
    }
    next += 1000;
    EXPECT_EQ(syslog->StoreRows(&rowset), 1000 - 143);
  }
  Rows rows = Query("SELECT MESSAGE FROM SYSLOG_MESSAGES ORDER BY ID");
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    // Compared by hand, with shortened output and a stop at the first difference: one missing row
    // would shift all later ones, and EXPECT_EQ would print texts of 450,000 bytes.
    if (rows[i][0] != expected[i]) {
      ADD_FAILURE() << "row " << i << ": " << rows[i][0].substr(0, 40) << " instead of "
                    << expected[i].substr(0, 40);
      break;
    }
  }
}

// FillW3c numbers the rows in SC_BYTES, which lets the queries pick out single rows: 10 was
// discarded, 7 shows that both kinds of quote survive in the prefix, and 3 has the replaced user
// agent.
TEST_P(ArchiveTest, W3cRowsLandInTheirTable) {
  DbAccessPtr db = Open();
  RecordsetPtr w3c(db->OpenRecordset(lp::testing::kW3cQuery));
  ASSERT_NE(w3c, nullptr);
  Rowset rowset(lp::rowset::W3cColumns());
  lp::testing::FillW3c(rowset, "/a'b\"c", 0, 50);
  rowset.MutableRow(3).SetText(rowset.GetColumnIndex(u"CS_USER_AGENT"), u"Mozilla/5.0 (X11; \u00fc)");
  rowset.DiscardRow(10);
  EXPECT_EQ(w3c->StoreRows(&rowset), 49);
  EXPECT_EQ(Count("W3CELF_ENTRIES"), 49);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM W3CELF_ENTRIES WHERE SC_BYTES = 10"), "0");
  EXPECT_EQ(Value("SELECT CS_URI_STEM FROM W3CELF_ENTRIES WHERE SC_BYTES = 7"), "/a'b\"c 7");
  EXPECT_EQ(Value("SELECT CS_USER_AGENT FROM W3CELF_ENTRIES WHERE SC_BYTES = 3"),
            "Mozilla/5.0 (X11; \xC3\xBC)");
}

// No row is stored here, so the tables, their columns and their indexes must come from
// OpenRecordset alone.
TEST_P(ArchiveTest, TablesHaveEveryRowColumnAndTheirIndexes) {
  DbAccessPtr db = Open();
  RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
  RecordsetPtr w3c(db->OpenRecordset(lp::testing::kW3cQuery));
  struct Table {
    std::string name;
    const std::vector<Column>& columns;
  };
  for (const Table& table : {Table{"SYSLOG_MESSAGES", lp::rowset::SyslogColumns()},
                             Table{"W3CELF_ENTRIES", lp::rowset::W3cColumns()}}) {
    // PostgreSQL keeps the names in lower case, so the table name is lowered for the lookup and
    // the results are raised to match the expected upper case.
    Rows columns = GetParam() == Kind::Sqlite
                       ? Query("SELECT name, type FROM pragma_table_info('" + table.name + "')")
                       : Query("SELECT upper(column_name), upper(data_type) FROM "
                               "information_schema.columns WHERE table_name = lower('" +
                               table.name + "') ORDER BY ordinal_position");
    // One more than the row's columns: the table's own ID comes first, which is why the loop below
    // compares with i + 1.
    ASSERT_EQ(columns.size(), table.columns.size() + 1) << table.name;
    EXPECT_EQ(columns[0][0], "ID");
    for (size_t i = 0; i < table.columns.size(); ++i) {
      EXPECT_EQ(columns[i + 1][0], lp::text::ToUtf8(table.columns[i].name));
      // Every type other than integer becomes TEXT, timestamps included.
      EXPECT_EQ(columns[i + 1][1], table.columns[i].type == FieldTypeInteger ? "INTEGER" : "TEXT");
    }
    // The PostgreSQL query filters on the ix_ prefix because pg_indexes also lists indexes with
    // other names, such as the one the server makes for a primary key.
    Rows indexes = GetParam() == Kind::Sqlite
                       ? Query("SELECT upper(name) FROM sqlite_master WHERE type = 'index' AND "
                               "tbl_name = '" + table.name + "' ORDER BY name")
                       : Query("SELECT upper(indexname) FROM pg_indexes WHERE tablename = lower('" +
                               table.name + "') AND indexname LIKE 'ix_%' ORDER BY indexname");
    Rows expected;
    // Kept in alphabetical order, as the queries sort by name and the lists are compared in order.
    for (const char* column : {"FIRED", "RECEIVED_AT", "RULE_NAME", "SOURCE_COMPUTER"}) {
      expected.push_back({"IX_" + table.name + "_" + column});
    }
    EXPECT_EQ(indexes, expected) << table.name;
  }
}

// Stores a plain batch, one with three more columns, then a plain one again through the same
// recordset. FACILITY numbers the rows 0 to 5 across all three.
TEST_P(ArchiveTest, ColumnsABatchBringsAreAdded) {
  DbAccessPtr db = Open();
  RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
  Rowset plain(lp::rowset::SyslogColumns());
  lp::testing::FillSyslog(plain, "before", 0, 3);
  syslog->StoreRows(&plain);

  std::vector<Column> columns = lp::rowset::SyslogColumns();
  columns.push_back({u"EXTRA_NOTE", FieldTypeText});
  columns.push_back({u"HOP_COUNT", FieldTypeInteger});
  columns.push_back({u"FIRST_SEEN", FieldTypeDateTime});
  Rowset wider(columns);
  lp::testing::FillSyslog(wider, "wider", 3, 2);
  // Row 0 alone gets values in the new columns; row 1 shows what a column that the batch has but
  // the row leaves unset is stored as.
  wider.MutableRow(0).SetText(wider.GetColumnIndex(u"EXTRA_NOTE"), u"n'ote");
  wider.MutableRow(0).SetInteger(wider.GetColumnIndex(u"HOP_COUNT"), 42);
  wider.MutableRow(0).SetTimestamp(wider.GetColumnIndex(u"FIRST_SEEN"), {2020, 1, 2, 3, 4, 5, 6});
  EXPECT_EQ(syslog->StoreRows(&wider), 2);

  plain.Clear();
  lp::testing::FillSyslog(plain, "after", 5, 1);
  syslog->StoreRows(&plain);

  EXPECT_EQ(Query("SELECT FACILITY, COALESCE(EXTRA_NOTE, '<null>'), COALESCE(HOP_COUNT, -99), "
                  "COALESCE(FIRST_SEEN, '<null>') FROM SYSLOG_MESSAGES ORDER BY ID"),
            (Rows{{"0", "<null>", "-99", "<null>"},
                  {"1", "<null>", "-99", "<null>"},
                  {"2", "<null>", "-99", "<null>"},
                  {"3", "n'ote", "42", "2020-01-02 03:04:05.000000006"},
                  {"4", "", "0", "0000-00-00 00:00:00.000000000"},
                  {"5", "<null>", "-99", "<null>"}}));
}

TEST_P(ArchiveTest, BatchesTheTableCannotTakeAreRefusedWhole) {
  DbAccessPtr db = Open();
  RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
  Rowset good(lp::rowset::SyslogColumns());
  lp::testing::FillSyslog(good, "good", 0, 4);
  syslog->StoreRows(&good);

  struct Case {
    const char* what;
    Column column;
  };
  // Column names become part of the SQL text, as an identifier cannot be bound like a value, so a
  // batch with an unsuitable name is refused. ID would collide with the table's own key, and 64
  // characters is one more than PostgreSQL keeps of a name by default.
  const Case cases[] = {
      {"lower case", {u"message2", FieldTypeText}},
      {"a quote", {u"A\"B", FieldTypeText}},
      {"SQL in the name", {u"X); DROP TABLE CANARY; --", FieldTypeText}},
      {"a space", {u"A B", FieldTypeText}},
      {"the key", {u"ID", FieldTypeInteger}},
      {"a leading digit", {u"1ST", FieldTypeText}},
      {"non-ASCII", {u"CAF\u00c9", FieldTypeText}},
      {"64 characters", {std::u16string(64, u'A'), FieldTypeText}},
  };
  // Each case starts from a new copy of the regular columns, so the added one is the sole reason
  // for the refusal.
  for (const Case& c : cases) {
    std::vector<Column> columns = lp::rowset::SyslogColumns();
    columns.push_back(c.column);
    Rowset bad(columns);
    lp::testing::FillSyslog(bad, "bad", 100, 3);
    EXPECT_THROW(syslog->StoreRows(&bad), std::invalid_argument) << c.what;
  }
  // Columns the table has with another type.
  for (const char16_t* name : {u"SEVERITY", u"MESSAGE"}) {
    std::vector<Column> columns = lp::rowset::SyslogColumns();
    for (Column& c : columns) {
      // Swaps the type: SEVERITY becomes text and MESSAGE an integer, so a mismatch is tried in
      // both directions.
      if (c.name == name) c.type = c.type == FieldTypeText ? FieldTypeInteger : FieldTypeText;
    }
    Rowset bad(columns);
    // The rows carry no values, so the refusal must come from the declared type and not from the
    // data.
    for (int i = 0; i < 3; ++i) bad.AddRow();
    EXPECT_THROW(syslog->StoreRows(&bad), std::invalid_argument) << lp::text::ToUtf8(name);
  }
  // Still the four rows of the first batch: a refused batch leaves none of its rows behind.
  EXPECT_EQ(Count("SYSLOG_MESSAGES"), 4);
  EXPECT_EQ(Count("CANARY"), 0);
  // The recordset goes on storing good batches.
  good.Clear();
  lp::testing::FillSyslog(good, "good", 4, 2);
  EXPECT_EQ(syslog->StoreRows(&good), 2);
  EXPECT_EQ(Count("SYSLOG_MESSAGES"), 6);
  EXPECT_THROW(syslog->StoreRows(nullptr), std::invalid_argument);
}

TEST_P(ArchiveTest, OnlyTheTwoQueriesOpenARecordset) {
  DbAccessPtr db = Open();
  // The query must match exactly: other letter case, a trailing space or a missing TOP 1 is enough
  // for a refusal, and so is the right form with another table's name.
  const char16_t* refused[] = {
      nullptr,
      u"",
      u"SELECT * FROM SYSLOG_MESSAGES",
      u"select top 1 * from syslog_messages",
      u"SELECT TOP 1 * FROM SYSLOG_MESSAGES ",
      u"SELECT TOP 1 * FROM SYSLOG_MESSAGES; DROP TABLE CANARY",
      u"DROP TABLE CANARY",
      u"SELECT TOP 1 * FROM CANARY",
      u"SELECT TOP 1 * FROM MONITOR_DATA",
  };
  for (const char16_t* query : refused) {
    EXPECT_EQ(db->OpenRecordset(query), nullptr)
        << (query ? lp::text::ToUtf8(query) : std::string("null"));
  }
  EXPECT_TRUE(messages.Contains("refused"));
  EXPECT_EQ(Count("CANARY"), 0);  // still there: nothing was executed
  const std::string tables =
      GetParam() == Kind::Sqlite
          ? "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
            "('SYSLOG_MESSAGES', 'W3CELF_ENTRIES', 'MONITOR_DATA')"
          : "SELECT COUNT(*) FROM pg_tables WHERE tablename IN "
            "('syslog_messages', 'w3celf_entries', 'monitor_data')";
  // Must run before the accepted query below, which creates SYSLOG_MESSAGES. Zero shows that
  // neither Connect nor a refused query makes a table.
  EXPECT_EQ(Value(tables), "0");
  RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
  EXPECT_NE(syslog, nullptr);
}

// Goes through the life of one connection: store, connect again while connected, disconnect, and
// connect anew on the same object.
TEST_P(ArchiveTest, DisconnectEndsStoring) {
  DbAccessPtr db = Open();
  RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
  Rowset rowset(lp::rowset::SyslogColumns());
  lp::testing::FillSyslog(rowset, "m", 0, 5);
  EXPECT_EQ(syslog->StoreRows(&rowset), 5);
  EXPECT_EQ(db->Connect(), 0);  // a second Connect keeps the connection
  rowset.Clear();
  lp::testing::FillSyslog(rowset, "m", 5, 5);
  EXPECT_EQ(syslog->StoreRows(&rowset), 5);
  EXPECT_TRUE(db->IsConnected());
  db->Disconnect();
  EXPECT_FALSE(db->IsConnected());
  // The recordset outlives the connection but refuses to store. The exception is a runtime_error,
  // unlike the invalid_argument for a batch that is itself at fault.
  EXPECT_THROW(syslog->StoreRows(&rowset), std::runtime_error);
  EXPECT_EQ(db->OpenRecordset(lp::testing::kW3cQuery), nullptr);
  // Ten rows from the two stores of five; the refused attempt with the second batch added nothing.
  EXPECT_EQ(Count("SYSLOG_MESSAGES"), 10);
  // A batch without kept rows stores nothing and needs no transaction.
  rowset.Clear();
  EXPECT_EQ(db->Connect(), 0);
  RecordsetPtr again(db->OpenRecordset(lp::testing::kSyslogQuery));
  lp::testing::FillSyslog(rowset, "m", 10, 2);
  rowset.DiscardRow(0);
  rowset.DiscardRow(1);
  // Both rows are discarded, so the result is 0 without an exception, and the count stays at 10.
  EXPECT_EQ(again->StoreRows(&rowset), 0);
  EXPECT_EQ(Count("SYSLOG_MESSAGES"), 10);
}

// The names replace the default numbers in the test names, so a failure tells its backend. They
// must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, ArchiveTest, ::testing::Values(Kind::Sqlite, Kind::Postgres),
                         [](const auto& info) {
                           return info.param == Kind::Sqlite ? std::string("Sqlite")
                                                             : std::string("Postgres");
                         });

}  // namespace
