// The reports a manager holds until they are stored: one entry per computer
// and batch (or per computer over several batches, while storing fails), and
// the two tables' views of them as the database code reads a batch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "TotalsRegistry.h"
#include "logicprocessor/Types.h"
#include "store/Batch.h"
#include "store/Schema.h"

namespace lp::monitor {

// A kind and computer that reports: its names, held once however many
// batches' reports it has, and where its report of the open batch is.
struct ReportSource {
  std::u16string kind;
  std::u16string computer;
  uint64_t openBatch = 0;  // the open batch's report is at `open` while this is the open batch
  size_t open = 0;
};

// What one computer reported in one batch, or over several batches when
// storing failed (their counts added up, the latest times).
struct HeldReport {
  ReportSource* source = nullptr;  // owned by the HeldReports
  bool hasData = false;
  int64_t rows = 0;
  int64_t levels[6] = {};  // other levels, then 1 to 5, as the totals count them
  int32_t reserved[3] = {};
  int32_t version = 0;
  EventTimestamp reportedAt{};
  bool hasTotals = false;
  SyslogCounts totals;
  EventTimestamp storedAt{};  // the SYSLOG_TOTALS time: when the batch's reports were done
  bool done = false;          // storedAt is set

  const std::u16string& Kind() const { return source->kind; }
  const std::u16string& Computer() const { return source->computer; }
};

// Adds `later` (a report of the same computer) to `held`.
void AddTo(HeldReport& held, const HeldReport& later);

// The held reports, in the order they came; those of the batch not yet done
// are found by computer. A report allocates nothing but its place in the
// list once its computer has reported before.
class HeldReports {
 public:
  // The open batch's report of (kind, computer), made when there is none.
  HeldReport& Open(std::u16string_view kind, std::u16string_view computer);
  // Whether the open batch has a report of (kind, computer).
  bool HasOpen(std::u16string_view kind, std::u16string_view computer);
  // The open batch's reports are done at `now`: the next ones belong to a
  // batch of their own, unless `merge` (storing failed), when every report
  // held stays open and the next batch's reports add to them.
  void EndBatch(const EventTimestamp& now, bool merge);
  // Reports of one computer become one (storing failed), all open.
  void Merge();
  // Drops the reports for which `stored` says so, keeping the others' order;
  // those left are all open.
  template <class Stored>
  void EraseIf(Stored stored) {
    std::erase_if(reports, stored);
    Reopen();
  }

  // Whether a batch has reports and has not ended yet.
  bool BatchOpen() const { return reports.size() > openFrom; }
  std::vector<HeldReport>& All() { return reports; }
  size_t Size() const { return reports.size(); }
  bool Empty() const { return reports.empty(); }

 private:
  // The source of (kind, computer); null when none is held and not `make`.
  ReportSource* Find(std::u16string_view kind, std::u16string_view computer, bool make);
  // Every report held becomes open, the first of each source its report.
  void Reopen();

  std::vector<HeldReport> reports;
  size_t openFrom = 0;  // reports[openFrom...] belong to the open batch
  uint64_t batch = 1;   // the open batch's number
  std::unordered_map<std::u16string, ReportSource> sources;  // by kind, '\0', computer
  ReportSource* last = nullptr;  // the source found last (a computer's reports come together)
  std::u16string key;            // reused for every lookup
};

// One of the two tables' rows of the held reports: the reports with data
// (MONITOR_DATA) or with totals (SYSLOG_TOTALS), read where they are held.
class ReportTable final : public store::Batch {
 public:
  explicit ReportTable(const store::TableDef& def);

  // Takes the rows of `reports` that this table stores; they must stay
  // unchanged while the table is read.
  void Select(const std::vector<HeldReport>& reports);

  int32_t ColumnCount() override { return static_cast<int32_t>(fields.size()); }
  std::u16string_view ColumnName(int32_t c) override { return names[static_cast<size_t>(c)]; }
  int32_t ColumnType(int32_t c) override { return def.columns[static_cast<size_t>(c)].type; }
  int32_t RowCount() override { return static_cast<int32_t>(rows.size()); }
  bool IsKept(int32_t) override { return true; }
  std::u16string_view Text(int32_t row, int32_t c) override;
  int32_t Integer(int32_t row, int32_t c) override;
  EventTimestamp Timestamp(int32_t row, int32_t c) override;

 private:
  enum class Field {
    Rows, Level4, Level3, Level2, Level1, Other, Level5, Kind, Computer, Reserved1, Reserved2, ReportedAt,
    Reserved3, Version, StoredAt, Received, Archived, Discarded
  };
  const HeldReport& At(int32_t row) const { return *rows[static_cast<size_t>(row)]; }

  const store::TableDef& def;
  const bool totals;  // SYSLOG_TOTALS
  std::vector<std::u16string> names;
  std::vector<Field> fields;  // per column
  std::vector<const HeldReport*> rows;
};

}  // namespace lp::monitor
