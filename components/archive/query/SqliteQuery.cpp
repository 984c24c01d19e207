#include <sqlite3.h>

#include <stdexcept>

#include "query/QueryConnection.h"
#include "store/Sqlite.h"

namespace lp::archive::query {
namespace {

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

  std::string Contains(const std::string& column) const override { return "instr(" + column + ", ?) > 0"; }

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
