#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

#include "query/QueryConnection.h"
#include "store/Sqlite.h"
#include "store/TextIndex.h"

namespace lp::archive::query {
namespace {

// Rows holding a text beyond which it counts as common (see ThroughTextIndex).
constexpr int kCommonText = 2000;

class SqliteQuery final : public QueryConnection {
 public:
  explicit SqliteQuery(std::string path) : path(std::move(path)) { Open(); }
  ~SqliteQuery() override { sqlite3_close_v2(db); }

  Result Run(const std::string& sql, const std::vector<std::string>& params) override {
    if (!Open()) return {};
    store::sqlite::Statement statement(db, sql);
    for (size_t i = 0; i < params.size(); ++i) {
      sqlite3_bind_text(statement.get(), static_cast<int>(i + 1), params[i].data(),
                        static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
    }
    Result result;
    const int count = sqlite3_column_count(statement.get());
    for (int c = 0; c < count; ++c) result.columns.emplace_back(sqlite3_column_name(statement.get(), c));
    while (statement.Step("reading the archive")) {
      auto& row = result.rows.emplace_back();
      for (int c = 0; c < count; ++c) {
        if (sqlite3_column_type(statement.get(), c) == SQLITE_NULL) {
          row.emplace_back();
        } else {
          row.emplace_back(std::string(store::sqlite::ColumnText(statement.get(), c)));
        }
      }
    }
    return result;
  }

  bool HasTable(const std::string& name) override {
    if (!Open()) return false;
    return !Run("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {name}).rows.empty();
  }

  bool HasColumn(const std::string& table, const std::string& column) override {
    if (!Open()) return false;
    return !Run("SELECT 1 FROM pragma_table_info(?) WHERE upper(name) = ?", {table, column}).rows.empty();
  }

  Condition Contains(const std::string& column, const std::string& text) const override {
    return {"instr(" + column + ", ?) > 0", text};
  }

  bool HasTextIndex(const store::TableDef& table) override {
    return !table.textColumn.empty() && HasTable(store::SqliteTextIndexName(table));
  }

  std::optional<TextJoin> ThroughTextIndex(const store::TableDef& table, const std::string& text,
                                           bool narrowed) override {
    if (!HasTextIndex(table)) return std::nullopt;
    const std::string index = store::SqliteTextIndexName(table);
    // The trigram index finds a GLOB pattern through its runs of three
    // characters or more; a shorter text would read the whole index.
    std::string pattern = "*";
    int run = 0, longest = 0;
    for (unsigned char c : text) {
      if (c == '*' || c == '?' || c == '[') {
        pattern += '[';
        pattern += static_cast<char>(c);
        pattern += ']';
        run = 0;
        continue;
      }
      pattern += static_cast<char>(c);
      if ((c & 0xC0) != 0x80) longest = std::max(longest, ++run);  // a character starts
    }
    pattern += '*';
    if (longest < 3) return std::nullopt;
    const std::string condition = "F." + table.textColumn + " GLOB ?";
    if (narrowed) {
      // Few rows hold the text: reading them beats the other conditions'
      // indexes. Many: those indexes find them among their own rows sooner.
      const Result probe = Run("SELECT count(*) FROM (SELECT 1 FROM \"" + index + "\" AS F WHERE " + condition +
                                   " LIMIT " + std::to_string(kCommonText) + ")",
                               {pattern});
      if (probe.rows.at(0).at(0).value_or("0") == std::to_string(kCommonText)) return std::nullopt;
    }
    return TextJoin{"\"" + index + "\" AS F CROSS JOIN \"" + table.name + "\" AS R ON R.ID = F.rowid",
                    {condition, pattern},
                    "F.rowid"};
  }

  std::string ThroughIndex(const std::string& table, const std::string& column) const override {
    return " INDEXED BY IX_" + table + "_" + column;
  }

 private:
  // Opens the file for reading when it is there. A file that is not there yet
  // is an archive with no rows: the reader answers that, and opens the file
  // once the archive has made it, instead of making it itself.
  bool Open() {
    if (db != nullptr) return true;
    const std::string uri = "file:" + Escaped(path) + "?mode=ro";
    const int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      return true;
    }
    std::string message = "opening " + path + " for reading: " +
                          (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    db = nullptr;
    if (rc == SQLITE_CANTOPEN) return false;
    throw std::runtime_error(message);
  }

  // A path inside a file: URI, with the characters a URI gives meaning to escaped.
  static std::string Escaped(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
      if (c == '%' || c == '?' || c == '#' || c < 0x20) {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
    }
    return out;
  }
  const std::string path;
  sqlite3* db = nullptr;
};

}  // namespace

std::unique_ptr<QueryConnection> OpenSqlite(const std::string& path) {
  return std::make_unique<SqliteQuery>(path);
}

}  // namespace lp::archive::query
