// The archive reader's questions as SQL over either database. Values are
// always bound; the only names written into SQL come from the archive's own
// table list and the fixed columns below.
#include "logicprocessor/archive/Reader.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "query/QueryConnection.h"
#include "store/Database.h"
#include "store/Schema.h"

namespace lp::archive {
namespace {

constexpr int kMaxPage = 500;

const store::TableDef& DefOf(RowKind kind) {
  return kind == RowKind::Syslog ? store::SyslogMessagesTable() : store::W3celfEntriesTable();
}
const char* TableOf(RowKind kind) { return DefOf(kind).name.c_str(); }

// A time bound: digits and the separators of the archive's texts only, so a
// malformed bound is refused instead of comparing as some other text.
std::string TimeBound(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    // The ISO form is taken too: "YYYY-MM-DDT10:00" becomes "YYYY-MM-DD 10:00", which compares
    // correctly with the stored texts.
    if (c == 'T') c = ' ';
    // Only the characters are checked, not the shape, so a shorter bound such as "YYYY-MM-DD"
    // passes; as a text it sorts before every time of that day.
    if (!((c >= '0' && c <= '9') || c == '-' || c == ':' || c == ' ' || c == '.')) {
      throw std::invalid_argument("a time must read YYYY-MM-DD HH:MM:SS, not \"" + text + "\"");
    }
  }
  return out;
}

// A null, such as SUM gives when it had no values to add, counts as 0. Text that does not start
// with a number makes std::stoll throw.
int64_t ToInteger(const std::optional<std::string>& value) {
  if (!value || value->empty()) return 0;
  return std::stoll(*value);
}

class Reader final : public ArchiveReader {
 public:
  explicit Reader(std::unique_ptr<query::QueryConnection> db) : db(std::move(db)) {}

  RowPage Rows(const RowQuery& q) override {
    RowPage page;
    // A limit outside the range is adjusted, not refused: 0 becomes 1 and 900 becomes 500.
    const int limit = std::clamp(q.limit, 1, kMaxPage);
    const store::TableDef& def = DefOf(q.kind);
    if (!db->HasTable(def.name)) return page;
    // Without the column no row can be known to have fired, and naming it in the SQL would fail;
    // the answer is an empty page.
    if (q.fired && !db->HasColumn(def.name, def.firedColumn)) return page;
    const bool narrowed =
        !q.from.empty() || !q.to.empty() || !q.computer.empty() || !q.rule.empty() || q.level || q.fired;
    std::optional<query::TextJoin> text;
    // The connection may decline to use the text index and return nothing; the text is then
    // matched row by row through Contains below. It is told whether other conditions narrow the
    // rows already.
    if (!q.text.empty()) text = db->ThroughTextIndex(def, q.text, narrowed);
    std::string sql = "SELECT R.* FROM ";
    // Parameters are bound by position, so each clause with a "?" and its value must be appended
    // together and in the same order.
    std::vector<std::string> params;
    if (text) {
      sql += text->from + " WHERE " + text->where.sql;
      params.push_back(text->where.value);
    } else {
      // Newest first, the key's own order finds a page at once when the
      // range is open towards now and every row qualifies; a range that ends
      // in the past, or a text few rows hold, is read through the time index.
      const bool byTime = (!q.from.empty() || !q.to.empty()) && q.computer.empty() && q.rule.empty() &&
                          (!q.to.empty() || !q.text.empty());
      // The condition that is always true lets every later clause begin with AND. With only `from`
      // set the key order is kept; with `to` set as well, and no computer or rule, the time index
      // is named.
      sql += def.name + " AS R" + (byTime ? db->ThroughIndex(def.name, "RECEIVED_AT") : "") + " WHERE 1 = 1";
    }
    // A text join may page by a column of its own. It has to hold the same values as R.ID, because
    // `before` comes from the ID of a returned row.
    const std::string key = text ? text->key : "R.ID";
    AddRange(q.from, q.to, sql, params, "R.");
    if (!q.computer.empty()) Add(" AND R.SOURCE_COMPUTER = ?", q.computer, sql, params);
    if (!q.rule.empty()) Add(" AND R.RULE_NAME = ?", q.rule, sql, params);
    // In these words, so the partial index of fired rows serves it.
    if (q.fired) sql += " AND R." + def.firedColumn + " = 1";
    if (q.level) Add(" AND R.PC_ALERT_LEVEL = ?", std::to_string(*q.level), sql, params);
    if (!q.text.empty() && !text) {
      const query::Condition contains = db->Contains("R." + def.textColumn, q.text);
      Add(" AND " + contains.sql, contains.value, sql, params);
    }
    if (q.before > 0) Add(" AND " + key + " < ?", std::to_string(q.before), sql, params);
    // One row more than the page says whether there is a next page.
    sql += " ORDER BY " + key + " DESC LIMIT " + std::to_string(limit + 1);
    query::Result result = db->Run(sql, params);
    // With a limit of 50, up to 51 rows arrive. The 51st is not returned: it sets nextBefore to
    // the ID of the 50th, and being below that ID it opens the next page. With 50 or fewer,
    // nextBefore stays 0.
    for (auto& values : result.rows) {
      if (static_cast<int>(page.rows.size()) == limit) {
        page.nextBefore = page.rows.back().id;
        break;
      }
      page.rows.push_back(ToRow(result.columns, values));
    }
    return page;
  }

  std::optional<ArchivedRow> Row(RowKind kind, int64_t id) override {
    if (!db->HasTable(TableOf(kind))) return std::nullopt;
    query::Result result =
        db->Run(std::string("SELECT * FROM ") + TableOf(kind) + " WHERE ID = ?", {std::to_string(id)});
    if (result.rows.empty()) return std::nullopt;
    return ToRow(result.columns, result.rows.front());
  }

  // The database counts per rule and bucket, and the loop folds those counts into one series per
  // rule. For an hour the time is cut to 13 characters: "YYYY-MM-DD 10:42:07" falls in "YYYY-MM-DD
  // 10". A bucket without rows is absent, not zero.
  std::vector<RuleSeries> Hits(RowKind kind, const std::string& from, const std::string& to,
                               Bucket bucket) override {
    std::vector<RuleSeries> series;
    // The bucket is the start of the time text: "YYYY-MM-DD HH:MM" is a minute.
    const int width = bucket == Bucket::Minute ? 16 : bucket == Bucket::Hour ? 13 : 10;
    if (!db->HasTable(TableOf(kind))) return series;
    // Rows of an archive older than the fired mark count as matched only.
    const std::string fired =
        db->HasColumn(TableOf(kind), DefOf(kind).firedColumn) ? "SUM(CASE WHEN FIRED = 1 THEN 1 ELSE 0 END)" : "0";
    // The comparison with '' also leaves out rows whose RULE_NAME is null, since comparing null is
    // not true in SQL.
    std::string sql = "SELECT RULE_NAME, substr(RECEIVED_AT, 1, " + std::to_string(width) +
                      ") AS BUCKET, COUNT(*) AS N, " + fired + " AS F FROM " + TableOf(kind) +
                      (from.empty() && to.empty() ? "" : db->ThroughIndex(TableOf(kind), "RECEIVED_AT")) +
                      " WHERE RULE_NAME <> ''";
    std::vector<std::string> params;
    AddRange(from, to, sql, params);
    sql += " GROUP BY RULE_NAME, BUCKET ORDER BY RULE_NAME, BUCKET";
    std::map<std::string, RuleSeries> byRule;
    // Rows come ordered by bucket within a rule, so appending keeps each series in time order.
    for (auto& values : db->Run(sql, params).rows) {
      RuleSeries& s = byRule[values.at(0).value_or("")];
      s.rule = values.at(0).value_or("");
      HitBucket b{values.at(1).value_or(""), ToInteger(values.at(2)), ToInteger(values.at(3))};
      s.total += b.matched;
      s.fired += b.fired;
      s.buckets.push_back(std::move(b));
    }
    for (auto& [rule, s] : byRule) series.push_back(std::move(s));
    // The map yields rules by name, and the stable sort keeps that order among rules with equal
    // totals.
    std::stable_sort(series.begin(), series.end(),
                     [](const RuleSeries& a, const RuleSeries& b) { return a.total > b.total; });
    return series;
  }

  bool HasTextIndex(RowKind kind) override {
    return db->HasTable(TableOf(kind)) && db->HasTextIndex(DefOf(kind));
  }

  std::vector<ComputerActivity> Computers(const std::string& since) override {
    std::vector<ComputerActivity> computers;
    if (!db->HasTable("MONITOR_DATA")) return computers;
    const std::string archived =
        "ARCHIVED_LEVEL1 + ARCHIVED_LEVEL2 + ARCHIVED_LEVEL3 + ARCHIVED_LEVEL4 + ARCHIVED_LEVEL5 + "
        "ARCHIVED_OTHER_LEVEL";
    // A syslog computer's received rows are in its totals reports; the
    // monitor rows count what reached the rules.
    const std::string bound = TimeBound(since);
    // A computer whose reports all count zero rows is still listed: the CASE then yields null, and
    // lastSeen stays empty.
    const std::string sql =
        "SELECT KIND, COMPUTER, SUM(ROWS_COUNT), SUM(" + archived +
        "), MAX(CASE WHEN ROWS_COUNT > 0 THEN REPORTED_AT END) FROM MONITOR_DATA WHERE REPORTED_AT >= ? "
        "GROUP BY KIND, COMPUTER ORDER BY KIND, COMPUTER";
    for (auto& values : db->Run(sql, {bound}).rows) {
      ComputerActivity c;
      c.kind = values.at(0).value_or("");
      c.computer = values.at(1).value_or("");
      c.received = ToInteger(values.at(2));
      c.archived = ToInteger(values.at(3));
      c.lastSeen = values.at(4).value_or("");
      computers.push_back(std::move(c));
    }
    if (db->HasTable("SYSLOG_TOTALS")) {
      std::map<std::string, int64_t> received;
      for (auto& values :
           db->Run("SELECT COMPUTER, SUM(RECEIVED) FROM SYSLOG_TOTALS WHERE REPORTED_AT >= ? GROUP BY COMPUTER",
                   {bound})
               .rows) {
        received[values.at(0).value_or("")] = ToInteger(values.at(1));
      }
      // Totals correct computers already found and add none. The larger count wins: 80 in the
      // monitor rows and 100 in the totals give 100, while totals of 60 leave the 80.
      for (ComputerActivity& c : computers) {
        auto it = received.find(c.computer);
        if (c.kind == "Syslog" && it != received.end() && it->second > c.received) c.received = it->second;
      }
    }
    return computers;
  }

 private:
  static void Add(const std::string& clause, const std::string& value, std::string& sql,
                  std::vector<std::string>& params) {
    sql += clause;
    params.push_back(value);
  }

  // The range is half open, so a row on the boundary of two adjoining ranges is counted in the
  // later one alone. TimeBound throws here, before the statement is run.
  static void AddRange(const std::string& from, const std::string& to, std::string& sql,
                       std::vector<std::string>& params, const std::string& alias = "") {
    if (!from.empty()) Add(" AND " + alias + "RECEIVED_AT >= ?", TimeBound(from), sql, params);
    if (!to.empty()) Add(" AND " + alias + "RECEIVED_AT < ?", TimeBound(to), sql, params);
  }

  // Moves the texts out of `values`, so a result row can be converted once. The key goes to `id`
  // and not into `fields`, so Field("ID") finds nothing.
  static ArchivedRow ToRow(const std::vector<std::string>& columns,
                           std::vector<std::optional<std::string>>& values) {
    ArchivedRow row;
    for (size_t c = 0; c < columns.size(); ++c) {
      if (columns[c] == "ID") {
        row.id = ToInteger(values[c]);
      } else {
        row.fields.emplace_back(columns[c], std::move(values[c]).value_or(""));
      }
    }
    return row;
  }

  std::unique_ptr<query::QueryConnection> db;
};

}  // namespace

const char* RowKindName(RowKind kind) { return kind == RowKind::Syslog ? "syslog" : "w3c"; }

// The inverse of RowKindName, so both must change together. The match is exact: "Syslog" gives no
// kind.
std::optional<RowKind> ParseRowKind(const std::string& text) {
  if (text == "syslog") return RowKind::Syslog;
  if (text == "w3c") return RowKind::W3c;
  return std::nullopt;
}

const std::string& ArchivedRow::Field(const std::string& name) const {
  // Static, because a reference is returned and must outlive the call. An unknown name and a null
  // column look the same to the caller.
  static const std::string empty;
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return empty;
}

std::unique_ptr<ArchiveReader> OpenArchiveReader(const std::string& url) {
  store::DatabaseUrl parsed = store::ParseDatabaseUrl(url);
  if (parsed.kind == store::DatabaseUrl::Kind::Sqlite) {
    return std::make_unique<Reader>(query::OpenSqlite(parsed.target));
  }
  return std::make_unique<Reader>(query::OpenPostgres(parsed.target));
}

}  // namespace lp::archive
