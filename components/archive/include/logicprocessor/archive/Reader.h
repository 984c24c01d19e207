// Reading the archive back: the questions an operator's console asks of it
// (recent rule hits, hits over time, computers, a search, one row), answered
// from an SQLite file or a PostgreSQL server.
//
// Conventions:
//  1. Every value a caller gives reaches the database as a bound parameter;
//     column and table names come only from the archive's own table list.
//  2. Lists are paged by the key `ID`, newest first: a page holds at most
//     `limit` rows, and `nextBefore` (0 when there is no more) asks for the
//     next one. A page costs an index walk, whatever the archive's size.
//  3. Times are the archive's texts, "YYYY-MM-DD HH:MM:SS..." in local time;
//     a range is `from` <= RECEIVED_AT < `to`, either end empty for open.
//  4. Texts are UTF-8. Operations raise std::runtime_error when the database
//     cannot answer and std::invalid_argument for a malformed question.
//  5. A reader opens the database for reading only and keeps one connection;
//     it is not safe to use from two threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logicprocessor/Export.h"

namespace lp::archive {

// The two tables of archived rows.
enum class RowKind { Syslog, W3c };

// "syslog" or "w3c"; the table of each.
LP_COMPONENT_API const char* RowKindName(RowKind kind);
LP_COMPONENT_API std::optional<RowKind> ParseRowKind(const std::string& text);

// What rows a list or a search asks for. Empty texts do not narrow.
struct RowQuery {
  RowKind kind = RowKind::Syslog;
  std::string from, to;     // RECEIVED_AT range
  std::string computer;     // SOURCE_COMPUTER, exactly
  std::string rule;         // RULE_NAME, exactly
  bool fired = false;       // only rows whose rule fired and sent its alerts
                            // (FIRED = 1; an archive older than the column has none)
  std::optional<int> level; // PC_ALERT_LEVEL, exactly
  std::string text;         // MESSAGE contains this text (case as written)
  int64_t before = 0;       // rows with ID below this; 0: from the newest
  int limit = 50;           // 1 to 500
};

// One archived row: its key and every column as text (null as empty).
struct ArchivedRow {
  int64_t id = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // in table order
  LP_COMPONENT_API const std::string& Field(const std::string& name) const;
};

struct RowPage {
  std::vector<ArchivedRow> rows;
  int64_t nextBefore = 0;
};

// Rows a rule marked in one time bucket, and how many of them fired.
struct HitBucket {
  std::string start;  // the bucket's first time, as the archive writes it
  int64_t matched = 0;
  int64_t fired = 0;
};

// Rows a rule marked, per rule and time bucket.
struct RuleSeries {
  std::string rule;
  int64_t total = 0;  // rows marked
  int64_t fired = 0;  // of which the rule fired on (FIRED = 1)
  std::vector<HitBucket> buckets;  // in time order
};

enum class Bucket { Minute, Hour, Day };

// A computer as the monitor reports since some time saw it.
struct ComputerActivity {
  std::string kind;      // the monitor's kind ("Syslog", "W3C")
  std::string computer;
  int64_t received = 0;  // rows received in the reports
  int64_t archived = 0;  // rows archived in the reports
  std::string lastSeen;  // time of its last report with rows; empty: none yet
};

class ArchiveReader {
 public:
  virtual ~ArchiveReader() = default;
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // The rows the query names, newest first.
  virtual RowPage Rows(const RowQuery& query) = 0;
  // One row by its key; empty when there is none.
  virtual std::optional<ArchivedRow> Row(RowKind kind, int64_t id) = 0;
  // Marked rows in [from, to) per rule and bucket, the rule with most rows first.
  virtual std::vector<RuleSeries> Hits(RowKind kind, const std::string& from, const std::string& to,
                                       Bucket bucket) = 0;
  // Whether the table's messages have a text index (docs/archive.md); a
  // search without one reads rows.
  virtual bool HasTextIndex(RowKind kind) = 0;
  // Every computer of the monitor reports made at `since` or later, by kind
  // and name (the reports' time index bounds what is read).
  virtual std::vector<ComputerActivity> Computers(const std::string& since) = 0;

 protected:
  ArchiveReader() = default;
};

// A reader of the database `url` names (as CreateDbAccessForUrl takes it).
// Raises std::invalid_argument for a URL that is neither kind, and
// std::runtime_error when the database cannot be opened. The file or the
// server's tables need not exist yet: questions then have empty answers.
LP_COMPONENT_API std::unique_ptr<ArchiveReader> OpenArchiveReader(const std::string& url);

}  // namespace lp::archive
