/*
 * Chooses the store for a database URL and masks passwords in text meant for messages.
 * MakeDatabase parses the URL first, and the parsed kind and the options pick SQLite, SQLite with
 * a spool, or PostgreSQL. A PostgreSQL URL must pass CheckUserinfo before it is accepted. That
 * check and RedactUrl both find the end of the password through UserinfoEnd, so a change there
 * affects what is refused as well as what is masked.
 */
#include "store/Database.h"

#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "logicprocessor/common/Utf.h"
#include "store/PostgresDatabase.h"
#include "store/SqliteDatabase.h"

namespace lp::store {

// Through std::cerr, in one write: a service that sends its messages to its
// diagnostic log (it redirects std::cerr) has these there too.
void LogToStderr(int level, const std::string& message) {
  // A higher level is less severe: those above kLogWarning are dropped, and what is left is
  // labelled a warning unless it is kLogError.
  if (level > kLogWarning) return;
  std::cerr << (std::string("logicprocessor archive: ") + (level == kLogError ? "error" : "warning") + ": " + message +
                "\n")
            << std::flush;
}

void Database::WriteParts(const std::vector<TablePart>& parts, size_t& stored) {
  // Counts the finished parts even when a Write throws: 2 then means that parts 0 and 1 were
  // written and part 2 failed.
  stored = 0;
  for (const TablePart& part : parts) {
    part.writer->Write(*part.batch);
    ++stored;
  }
}

DatabaseUrl ParseDatabaseUrl(std::string_view url) {
  constexpr std::string_view kSqlite = "sqlite:";
  // A C string ends at its first zero, so a client library would see only the start of such a URL.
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
    CheckUserinfo(url);
    return {DatabaseUrl::Kind::Postgres, std::string(url)};
  }
  throw std::invalid_argument("the database URL \"" + RedactUrl(url) +
                              "\" is neither sqlite:PATH nor postgresql://...");
}

std::unique_ptr<Database> MakeDatabase(std::string_view url, const StoreOptions& options) {
  DatabaseUrl parsed = ParseDatabaseUrl(url);
  if (parsed.kind == DatabaseUrl::Kind::Sqlite) {
    // Spooling needs both the option and a path; lacking one, the plain SQLite store is made.
    if (options.spoolSqlite && !options.spoolPath.empty()) return MakeSpoolingSqliteDatabase(parsed.target, options);
    return MakeSqliteDatabase(parsed.target, options);
  }
  return MakePostgresDatabase(parsed.target, options);
}

std::string SpoolPathFor(std::u16string_view logDirectory) {
  std::string directory = lp::text::ToUtf8(logDirectory);
  if (directory.empty()) directory = ".";
  if (directory.back() != '/') directory.push_back('/');
  return directory + kSpoolFileName;
}

SettingsPlaces PlacesOf(IGeneralSettings& settings) {
  SettingsPlaces places;
  const char16_t* url = settings.GetDatabaseUrl();
  // A null pointer must not reach the conversion; null and empty both end in the default URL.
  places.databaseUrl = url != nullptr ? lp::text::ToUtf8(url) : std::string();
  if (places.databaseUrl.empty()) places.databaseUrl = kDefaultDatabaseUrl;
  const char16_t* logDirectory = settings.GetLogDirectory();
  places.spoolPath = SpoolPathFor(logDirectory != nullptr ? logDirectory : u"");
  return places;
}

namespace {

// Where the userinfo of a URL's authority ends (the '@' before the host),
// or npos. RFC 3986 ends the authority at the first '/', '?' or '#'; a
// password that holds one of those unencoded (a mistake the URL parser
// refuses) must still be found, so the '@' is the last one whose host part
// (up to the next '/', '?' or '#') looks like a host, not like parameters.
size_t UserinfoEnd(std::string_view url, size_t start) {
  for (size_t at = url.rfind('@'); at != std::string_view::npos && at >= start; at = url.rfind('@', at - 1)) {
    const size_t hostEnd = url.find_first_of("/?#", at + 1);
    const std::string_view host = url.substr(at + 1, hostEnd == std::string_view::npos ? hostEnd : hostEnd - at - 1);
    if (host.find_first_of("=&") == std::string_view::npos) return at;
    // From 0, at - 1 would wrap to npos and start the search over from the end.
    if (at == 0) break;
  }
  return std::string_view::npos;
}

// password=... among a URL's parameters, or in a conninfo text.
std::string MaskPasswordParameters(std::string out) {
  for (size_t at = out.find("password="); at != std::string::npos; at = out.find("password=", at + 1)) {
    // Only a whole parameter name counts: "mypassword=x" is left as it is.
    if (at > 0 && out[at - 1] != '?' && out[at - 1] != '&' && out[at - 1] != ' ') continue;
    const size_t value = at + 9;
    size_t end = out.find_first_of("& ", value);
    if (end == std::string::npos) end = out.size();
    out.replace(value, end - value, "***");
  }
  return out;
}

}  // namespace

std::string RedactUrl(std::string_view url) {
  std::string out(url);
  const size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    const size_t start = scheme + 3;
    const size_t at = UserinfoEnd(out, start);
    const size_t colon = at == std::string::npos ? at : out.find(':', start);
    if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
  }
  return MaskPasswordParameters(std::move(out));
}

void CheckUserinfo(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return;
  const size_t start = scheme + 3;
  const size_t at = UserinfoEnd(url, start);
  if (at == std::string_view::npos) return;
  if (url.substr(start, at - start).find_first_of("/?#@") != std::string_view::npos) {
    throw std::invalid_argument("the database URL \"" + RedactUrl(url) +
                                "\" has '/', '?', '#' or '@' in its user name or password: write them "
                                "percent-encoded (%2F, %3F, %23, %40)");
  }
}

std::string RedactSecrets(std::string message, std::string_view password) {
  if (!password.empty()) {
    // Goes on after the three stars just written, so a password that is itself "*" cannot match
    // them again and loop forever.
    for (size_t at = message.find(password); at != std::string::npos; at = message.find(password, at + 3)) {
      message.replace(at, password.size(), "***");
    }
  }
  // Any URL the message quotes.
  for (const char* scheme : {"postgresql://", "postgres://"}) {
    // The redacted URL still begins with its scheme; searching from at + 1 keeps the loop from
    // finding it again.
    for (size_t at = message.find(scheme); at != std::string::npos; at = message.find(scheme, at + 1)) {
      size_t end = message.find_first_of(" \"'\n", at);
      if (end == std::string::npos) end = message.size();
      const std::string redacted = RedactUrl(std::string_view(message).substr(at, end - at));
      message.replace(at, end - at, redacted);
    }
  }
  return MaskPasswordParameters(std::move(message));
}

}  // namespace lp::store
