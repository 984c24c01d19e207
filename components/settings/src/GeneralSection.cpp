// The `general` section: where the logs go, debug logging, the archive's
// database, and what one processor keeps.
#include <filesystem>

#include "Reading.h"
#include "logicprocessor/common/Utf.h"

namespace lp::settings {

std::u16string Reading::Resolved(const std::string& path) const {
  std::filesystem::path p(path);
  // Only a relative path is joined and normalised. With base "/etc/lp", "logs/../out" becomes
  // "/etc/lp/out"; an absolute path, or any path when the base is empty, keeps its spelling apart
  // from slashes at the end.
  if (p.is_relative() && !base.empty()) p = (std::filesystem::path(base) / p).lexically_normal();
  std::string text = p.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();  // "dir/." normalises to "dir/"
  return lp::text::ToUtf16(text);
}

void ReadGeneralSection(Reading& r, const Fields& top) {
  General& general = r.snapshot->general;
  // The defaults are set before the section is looked up, so a file without `general` has them
  // too. A value that is refused further down also leaves its default in place.
  general.logDirectory = r.Resolved(".");
  general.databaseUrl = u"sqlite:" + r.Resolved("archive.db");
  const Field* section = top.Find("general");
  if (!section) return;
  constexpr std::string_view kKeys[] = {"log_directory", "debug_logging", "database_url", "max_computers",
                                        "computer_idle_seconds"};
  auto fields = r.ReadMap(section->value, "general", kKeys);
  if (!fields) return;
  if (auto* field = fields->Find("log_directory")) {
    if (auto dir = r.ReadText(field->value, "log_directory")) {
      if (dir->empty() || HasControl(*dir)) {
        r.Error(field->value.place, "log_directory: expected a directory path");
      } else {
        general.logDirectory = r.Resolved(*dir);
      }
    }
  }
  if (auto* field = fields->Find("debug_logging")) {
    if (auto debug = r.ReadBool(field->value, "debug_logging")) general.debugLogging = *debug;
  }
  if (auto* field = fields->Find("max_computers")) {
    // The upper bound also makes the cast to 32 bits exact; the same holds for the idle time
    // below, whose largest value is 2,678,400.
    if (auto n = r.ReadInteger(field->value, "max_computers", 1, 1000000)) general.maxComputers = static_cast<int32_t>(*n);
  }
  if (auto* field = fields->Find("computer_idle_seconds")) {
    if (auto n = r.ReadInteger(field->value, "computer_idle_seconds", 0, 31 * 86400)) {
      general.computerIdleSeconds = static_cast<int32_t>(*n);
    }
  }
  if (auto* field = fields->Find("database_url")) {
    // The URL may hold a password: messages never repeat it.
    if (auto url = r.ReadText(field->value, "database_url")) {
      constexpr std::string_view kSqlite = "sqlite:";
      // The size test refuses a bare "sqlite:" with no path after it.
      if (url->starts_with(kSqlite) && url->size() > kSqlite.size() && !HasControl(*url)) {
        std::string path = url->substr(kSqlite.size());
        // ":memory:" is SQLite's name for a database held in memory, so it must not be resolved
        // into a file path. Any other path is: with base "/etc/lp", "sqlite:data/a.db" becomes
        // "sqlite:/etc/lp/data/a.db".
        general.databaseUrl = path == ":memory:" ? lp::text::ToUtf16(*url) : u"sqlite:" + r.Resolved(path);
      } else if ((url->starts_with("postgresql://") || url->starts_with("postgres://")) && !HasControl(*url)) {
        // Beyond the scheme and control characters nothing of the URL is checked here; it is kept
        // as written.
        general.databaseUrl = lp::text::ToUtf16(*url);
      } else {
        r.Error(field->value.place,
                "database_url: expected 'sqlite:' followed by a file path, or a 'postgresql://' URL");
      }
    }
  }
}

}  // namespace lp::settings
