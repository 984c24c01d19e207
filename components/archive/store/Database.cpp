#include "store/Database.h"

#include <cstdio>
#include <stdexcept>

#include "logicprocessor/common/Utf.h"
#include "store/PostgresDatabase.h"
#include "store/SqliteDatabase.h"

namespace lp::store {

void LogToStderr(int level, const std::string& message) {
  if (level > kLogWarning) return;
  std::fprintf(stderr, "logicprocessor archive: %s: %s\n", level == kLogError ? "error" : "warning",
               message.c_str());
}

DatabaseUrl ParseDatabaseUrl(std::string_view url) {
  constexpr std::string_view kSqlite = "sqlite:";
  if (url.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("the database URL holds a zero character");
  }
  if (url.substr(0, kSqlite.size()) == kSqlite) {
    std::string_view path = url.substr(kSqlite.size());
    if (path.substr(0, 2) == "//") path.remove_prefix(2);  // sqlite:///abs/file.db
    if (path.empty()) throw std::invalid_argument("the database URL \"sqlite:\" names no file");
    return {DatabaseUrl::Kind::Sqlite, std::string(path)};
  }
  if (url.substr(0, 13) == "postgresql://" || url.substr(0, 11) == "postgres://") {
    return {DatabaseUrl::Kind::Postgres, std::string(url)};
  }
  throw std::invalid_argument("the database URL \"" + RedactUrl(url) +
                              "\" is neither sqlite:PATH nor postgresql://...");
}

std::unique_ptr<Database> MakeDatabase(std::string_view url, const StoreOptions& options) {
  DatabaseUrl parsed = ParseDatabaseUrl(url);
  if (parsed.kind == DatabaseUrl::Kind::Sqlite) return MakeSqliteDatabase(parsed.target, options);
  return MakePostgresDatabase(parsed.target, options);
}

std::string SpoolPathFor(std::u16string_view logDirectory) {
  std::string directory = lp::text::ToUtf8(logDirectory);
  if (directory.empty()) directory = ".";
  if (directory.back() != '/') directory.push_back('/');
  return directory + kSpoolFileName;
}

std::string RedactUrl(std::string_view url) {
  std::string out(url);
  size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    size_t start = scheme + 3;
    size_t end = out.find_first_of("/?", start);
    if (end == std::string::npos) end = out.size();
    size_t at = out.rfind('@', end);
    if (at != std::string::npos && at >= start) {
      size_t colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // password=... among the parameters
  for (size_t at = out.find("password="); at != std::string::npos; at = out.find("password=", at + 1)) {
    if (at > 0 && out[at - 1] != '?' && out[at - 1] != '&' && out[at - 1] != ' ') continue;
    size_t value = at + 9;
    size_t end = out.find_first_of("& ", value);
    if (end == std::string::npos) end = out.size();
    out.replace(value, end - value, "***");
  }
  return out;
}

}  // namespace lp::store
