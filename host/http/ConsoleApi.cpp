/*
 * Turns an API path and its query parameters into a status and a JSON text. Answer picks a handler
 * by path; the handler checks its parameters with the helpers at the top, asks the archive reader
 * while holding readerMutex, and builds its JSON after the lock is released. Malformed input is
 * reported by throwing, and Answer is the one place where exceptions become statuses, so a handler
 * called around it would let them escape. The configuration question reads the settings summary
 * instead of the archive and takes no lock.
 */
#include "http/ConsoleApi.h"

#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "logicprocessor/settings/Summary.h"

namespace lp::host::http {
namespace {

using Json = nlohmann::ordered_json;
using Params = std::map<std::string, std::string>;
using lp::archive::RowKind;

// A malformed question: answered with 400 and the reason.
struct BadRequest : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// A missing parameter and one given as empty text look the same to callers: both yield an empty
// string, which the other helpers take as "use the default".
std::string Param(const Params& params, const std::string& name) {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

// The bounds are inclusive and apply to given text only; the fallback is returned without a range
// check, so callers choose it themselves.
int64_t IntegerParam(const Params& params, const std::string& name, int64_t fallback, int64_t min,
                     int64_t max) {
  const std::string text = Param(params, name);
  if (text.empty()) return fallback;
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "12x" parses as 12 with `end` on the
  // x; comparing `end` with the end of the text rejects it. Overflow shows up in `error`, and a
  // leading space or plus sign is refused too.
  if (error != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    throw BadRequest(name + " must be a whole number from " + std::to_string(min) + " to " +
                     std::to_string(max));
  }
  return value;
}

RowKind KindParam(const Params& params) {
  const std::string text = Param(params, "kind");
  if (text.empty()) return RowKind::Syslog;
  std::optional<RowKind> kind = lp::archive::ParseRowKind(text);
  if (!kind) throw BadRequest("kind must be syslog or w3c");
  return *kind;
}

Json RowJson(const lp::archive::ArchivedRow& row, RowKind kind) {
  Json fields = Json::object();
  // ordered_json keeps insertion order, so the fields appear in the answer in the order the row
  // yields them.
  for (const auto& [name, value] : row.fields) fields[name] = value;
  return Json{{"id", row.id}, {"kind", lp::archive::RowKindName(kind)}, {"fields", std::move(fields)}};
}

// A fixed set of columns under the API's own names, where RowJson passes on each field of the row.
// An empty level becomes null, so that it cannot be mistaken for level 0.
Json AlertJson(const lp::archive::ArchivedRow& row, RowKind kind) {
  const std::string& level = row.Field("PC_ALERT_LEVEL");
  return Json{{"id", row.id},
              {"kind", lp::archive::RowKindName(kind)},
              {"received_at", row.Field("RECEIVED_AT")},
              {"date", row.Field("DATE")},
              {"computer", row.Field("SOURCE_COMPUTER")},
              {"rule", row.Field("RULE_NAME")},
              {"level", level.empty() ? Json(nullptr) : Json(std::stoi(level))},
              {"event_id", row.Field("VOQ_ID")},
              {"text", row.Field("MESSAGE")}};
}

// Invalid UTF-8 in a stored text (a row written by another program) is
// shown as U+FFFD instead of failing the answer.
ApiAnswer Error(int status, const std::string& message) {
  // Answer calls this from its catch handlers, where an exception thrown by dump would leave
  // Answer instead of becoming a status.
  return {status, Json{{"error", message}}.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

ApiAnswer Ok(const Json& json) { return {200, json.dump(-1, ' ', false, Json::error_handler_t::replace)}; }

}  // namespace

ConsoleApi::ConsoleApi(std::unique_ptr<lp::archive::ArchiveReader> reader, int silentAfterSeconds)
    : reader(std::move(reader)), silentAfterSeconds(silentAfterSeconds) {}

// Fields run from year to second with zero padding, so two such texts compare as strings in the
// order of their clock times; Computers relies on this. The text takes 19 characters plus the
// terminator. localtime_r fills a local struct, since several server threads may be here at once.
std::string ConsoleApi::LocalTimeText(int64_t secondsAgo) {
  const std::time_t then = std::time(nullptr) - static_cast<std::time_t>(secondsAgo);
  std::tm local{};
  localtime_r(&then, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

ApiAnswer ConsoleApi::Answer(const std::string& path, const Params& params) {
  try {
    if (path == "/alerts") return Alerts(params, true);
    if (path == "/search") return Alerts(params, false);
    if (path == "/hits") return Hits(params);
    if (path == "/computers") return Computers(params);
    if (path == "/config") return Configuration();
    constexpr std::string_view kRows = "/rows/";
    if (path.compare(0, kRows.size(), kRows) == 0) {
      const std::string rest = path.substr(kRows.size());
      const size_t slash = rest.find('/');
      // For "/rows/syslog/42" the rest is "syslog/42", split into "syslog" and "42". Only the
      // first slash splits, so "/rows/syslog/42/x" passes "42/x" as the id, which IntegerParam
      // rejects with 400. Without a second slash the path falls through to the 404.
      if (slash != std::string::npos) return OneRow(rest.substr(0, slash), rest.substr(slash + 1));
    }
    return Error(404, "no such question: /api" + path);
  } catch (const BadRequest& e) {
    return Error(400, e.what());
  } catch (const std::invalid_argument& e) {
    // Must stay ahead of the std::exception handler: invalid_argument derives from it and would
    // otherwise be answered as 503.
    return Error(400, e.what());
  } catch (const std::exception& e) {
    return Error(503, std::string("the archive cannot answer: ") + e.what());
  }
}

// Serves both /alerts and /search: `firedOnly` sets the query's fired filter and also picks the
// shape of the rows, AlertJson or RowJson.
ApiAnswer ConsoleApi::Alerts(const Params& params, bool firedOnly) {
  lp::archive::RowQuery query;
  query.kind = KindParam(params);
  query.from = Param(params, "from");
  query.to = Param(params, "to");
  query.computer = Param(params, "computer");
  query.rule = Param(params, "rule");
  query.fired = firedOnly;
  // Assigned only when the parameter is given; otherwise the fallback 0 would go into the query as
  // if level 0 had been asked for.
  if (!Param(params, "level").empty()) query.level = static_cast<int>(IntegerParam(params, "level", 0, 0, 99));
  query.text = Param(params, "text");
  query.before = IntegerParam(params, "before", 0, 0, INT64_MAX);
  query.limit = static_cast<int>(IntegerParam(params, "limit", 50, 1, 500));
  lp::archive::RowPage page;
  {
    // The lock covers the reader call alone, so other requests need not wait while this one builds
    // its JSON.
    std::lock_guard<std::mutex> lock(readerMutex);
    page = reader->Rows(query);
  }
  Json rows = Json::array();
  for (const auto& row : page.rows) rows.push_back(firedOnly ? AlertJson(row, query.kind) : RowJson(row, query.kind));
  return Ok(Json{{"rows", std::move(rows)}, {"next_before", page.nextBefore}});
}

ApiAnswer ConsoleApi::Hits(const Params& params) {
  const RowKind kind = KindParam(params);
  const std::string bucketText = Param(params, "bucket");
  lp::archive::Bucket bucket = lp::archive::Bucket::Hour;
  if (bucketText == "minute") {
    bucket = lp::archive::Bucket::Minute;
  } else if (bucketText == "day") {
    bucket = lp::archive::Bucket::Day;
  } else if (!bucketText.empty() && bucketText != "hour") {
    throw BadRequest("bucket must be minute, hour or day");
  }
  std::string from = Param(params, "from");
  // Without `from` the series starts 24 hours ago. The answer carries the value used, so the page
  // can tell where the range begins.
  if (from.empty()) from = LocalTimeText(24 * 3600);
  std::vector<lp::archive::RuleSeries> series;
  {
    std::lock_guard<std::mutex> lock(readerMutex);
    series = reader->Hits(kind, from, Param(params, "to"), bucket);
  }
  Json rules = Json::array();
  for (const auto& s : series) {
    Json buckets = Json::array();
    for (const auto& b : s.buckets) {
      buckets.push_back(Json{{"start", b.start}, {"count", b.matched}, {"fired", b.fired}});
    }
    rules.push_back(
        Json{{"rule", s.rule}, {"total", s.total}, {"fired", s.fired}, {"buckets", std::move(buckets)}});
  }
  return Ok(Json{{"kind", lp::archive::RowKindName(kind)},
                 {"bucket", bucketText.empty() ? "hour" : bucketText},
                 {"from", from},
                 {"rules", std::move(rules)}});
}

ApiAnswer ConsoleApi::Computers(const Params& params) {
  const int64_t silentAfter = IntegerParam(params, "silent_after", silentAfterSeconds, 1, 10LL * 365 * 86400);
  const int64_t days = IntegerParam(params, "days", 7, 1, 3660);
  // The window decides which activity is counted, 7 days by default; `silentAfter` separately
  // decides who is marked silent.
  const std::string window = LocalTimeText(days * 86400);
  std::vector<lp::archive::ComputerActivity> computers;
  {
    std::lock_guard<std::mutex> lock(readerMutex);
    computers = reader->Computers(window);
  }
  // A listed computer that sent nothing in the window is the quietest of all.
  for (const auto& listed : lp::settings::DescribeConfiguration().computers) {
    if (listed.name.empty() || !listed.enabled) continue;
    bool seen = false;
    // Matches by exact name, whatever the kind, so a computer already reported under one kind is
    // not added again.
    for (const auto& c : computers) seen = seen || c.computer == listed.name;
    // The empty last-seen text makes the loop below mark this entry silent. A computer that
    // accepts both kinds is listed as Syslog.
    if (!seen) computers.push_back({listed.acceptsSyslog ? "Syslog" : "W3C", listed.name, 0, 0, ""});
  }
  // This is the silence cutoff, not the "since" of the answer, which carries `window`. With
  // silent_after 3600 at 12:00:00 the cutoff is 11:00:00: last seen at 10:59:59 is silent, at
  // 11:00:00 is not.
  const std::string since = LocalTimeText(silentAfter);
  Json list = Json::array();
  for (const auto& c : computers) {
    list.push_back(Json{{"kind", c.kind},
                        {"computer", c.computer},
                        {"received", c.received},
                        {"archived", c.archived},
                        {"last_seen", c.lastSeen},
                        {"silent", c.lastSeen.empty() || c.lastSeen < since}});
  }
  return Ok(Json{{"now", LocalTimeText(0)},
                 {"since", window},
                 {"silent_after", silentAfter},
                 {"computers", std::move(list)}});
}

ApiAnswer ConsoleApi::OneRow(const std::string& kindText, const std::string& idText) {
  std::optional<RowKind> kind = lp::archive::ParseRowKind(kindText);
  if (!kind) throw BadRequest("kind must be syslog or w3c");
  // The id comes from the path, so it is wrapped in a one-entry map to pass through the same
  // checks and error text as a query parameter.
  const int64_t id = IntegerParam({{"id", idText}}, "id", 0, 1, INT64_MAX);
  std::optional<lp::archive::ArchivedRow> row;
  {
    std::lock_guard<std::mutex> lock(readerMutex);
    row = reader->Row(*kind, id);
  }
  // A well-formed question about a row that does not exist is 404, while an unknown kind or a
  // malformed id is 400.
  if (!row) return Error(404, "no " + kindText + " row " + idText);
  return Ok(RowJson(*row, *kind));
}

ApiAnswer ConsoleApi::Configuration() {
  const lp::settings::ConfigurationSummary summary = lp::settings::DescribeConfiguration();
  Json computers = Json::array();
  for (const auto& c : summary.computers) {
    Json rules = Json::array();
    for (const auto& r : c.rules) {
      // A rule whose count is zero or less has no threshold and shows null, so its interval is
      // left out as well.
      Json threshold = r.thresholdCount > 0 ? Json{{"count", r.thresholdCount}, {"interval", r.thresholdInterval}}
                                            : Json(nullptr);
      rules.push_back(Json{{"name", r.name},
                           {"kind", r.kind},
                           {"alert_level", r.alertLevel},
                           {"filter", r.filter},
                           {"threshold", std::move(threshold)},
                           {"schedule_mode", r.scheduleMode}});
    }
    computers.push_back(Json{{"name", c.name},
                             {"enabled", c.enabled},
                             {"accepts_syslog", c.acceptsSyslog},
                             {"accepts_w3c", c.acceptsW3c},
                             {"schedule", c.schedule},
                             {"rules", std::move(rules)}});
  }
  return Ok(Json{{"file", summary.file}, {"computers", std::move(computers)}});
}

}  // namespace lp::host::http
