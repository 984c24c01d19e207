/*
 * Gathers what each kind and computer reported, batch by batch, into one list and shows that list
 * as rows of two tables. A source's entry is open only while its openBatch equals batch, so
 * raising batch closes every entry without visiting the sources. AddTo folds one report into
 * another, both as reports come in and when Merge joins batches. ReportTable reads the entries in
 * place, so Select has to run again once the list has changed.
 */
#include "HeldReports.h"

#include <algorithm>
#include <climits>
#include <span>
#include <stdexcept>

#include "logicprocessor/common/Utf.h"

namespace lp::monitor {
namespace {

// Sums are kept in 64 bits and narrowed here, so an excess stops at the limit instead of wrapping:
// 3000000000 becomes 2147483647.
int32_t Clamp(int64_t value) { return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX)); }

}  // namespace

void AddTo(HeldReport& held, const HeldReport& later) {
  if (later.hasData) {
    held.hasData = true;
    held.rows += later.rows;
    for (int i = 0; i < 6; ++i) held.levels[i] += later.levels[i];
    // Command counts add up; the reserved fields of a version 1 report carry
    // nothing, and do not replace counts held from an earlier report.
    if (later.version >= 2) {
      for (int i = 0; i < 3; ++i) {
        // With both at version 2 or above, 5 held and 3 later give 8. When held is below version 2
        // (a fresh entry has version 0), its values are no command counts and the later ones
        // replace them. Widening first keeps the sum from overflowing before Clamp.
        held.reserved[i] = held.version >= 2 ? Clamp(int64_t{held.reserved[i]} + later.reserved[i]) : later.reserved[i];
      }
      // Set after the loop, which needs the old version to choose between adding and replacing.
      held.version = later.version;
    } else if (held.version < 2) {
      for (int i = 0; i < 3; ++i) held.reserved[i] = later.reserved[i];
      held.version = later.version;
    }
    held.reportedAt = later.reportedAt;
  }
  if (later.hasTotals) {
    held.hasTotals = true;
    held.totals.archived += later.totals.archived;
    held.totals.received += later.totals.received;
    held.totals.discarded += later.totals.discarded;
  }
  // A later report that is not done leaves held's earlier time and mark in place.
  if (later.done) {
    held.storedAt = later.storedAt;
    held.done = true;
  }
}

namespace {

// Sources kept while no report is held: beyond this many, those of
// computers that stopped reporting are let go then.
constexpr size_t kSourcesKept = 65536;

}  // namespace

ReportSource* HeldReports::Find(std::u16string_view kind, std::u16string_view computer, bool make) {
  if (last != nullptr && last->computer == computer && last->kind == kind) return last;
  key.assign(kind);
  // The separator keeps pairs apart that would otherwise join to the same text, such as "ab" with
  // "c" and "a" with "bc".
  key.push_back(u'\0');
  key.append(computer);
  auto found = sources.find(key);
  if (found == sources.end()) {
    if (!make) return nullptr;
    found = sources.try_emplace(key).first;
    found->second.kind = kind;
    found->second.computer = computer;
  }
  // Map elements keep their address when the map grows, so this pointer and the source in each
  // report hold until sources is cleared.
  last = &found->second;
  return last;
}

bool HeldReports::HasOpen(std::u16string_view kind, std::u16string_view computer) {
  const ReportSource* source = reports.size() > openFrom ? Find(kind, computer, false) : nullptr;
  return source != nullptr && source->openBatch == batch;
}

HeldReport& HeldReports::Open(std::u16string_view kind, std::u16string_view computer) {
  ReportSource* source = Find(kind, computer, true);
  if (source->openBatch == batch) return reports[source->open];
  // This may move the list's storage and end references from earlier calls, which is why the
  // source records an index.
  HeldReport& r = reports.emplace_back();
  r.source = source;
  source->openBatch = batch;
  source->open = reports.size() - 1;
  return r;
}

void HeldReports::EndBatch(const EventTimestamp& now, bool merge) {
  for (size_t i = openFrom; i < reports.size(); ++i) {
    reports[i].storedAt = now;
    reports[i].done = true;
  }
  // With merge the same batch goes on: a later Open finds these entries again, and the next
  // EndBatch renews their storedAt.
  if (merge) return;
  openFrom = reports.size();
  ++batch;
}

void HeldReports::Merge() {
  std::vector<HeldReport> merged;
  merged.reserve(reports.size());
  // Recorded indexes refer to the old list, so a new number voids them all. Reports A, B, A then
  // become A, B, with the third added to index 0.
  ++batch;
  for (HeldReport& r : reports) {
    ReportSource& source = *r.source;
    if (source.openBatch != batch) {
      source.openBatch = batch;
      source.open = merged.size();
      merged.push_back(r);
    } else {
      AddTo(merged[source.open], r);
    }
  }
  reports = std::move(merged);
  openFrom = 0;
}

void HeldReports::Reopen() {
  openFrom = 0;
  ++batch;
  // Reports point into sources, so it is emptied only when none is held, and last has to be reset
  // with it.
  if (reports.empty() && sources.size() > kSourcesKept) {
    last = nullptr;
    sources.clear();
    return;
  }
  for (size_t i = 0; i < reports.size(); ++i) {
    ReportSource& source = *reports[i].source;
    // The first entry of a source takes further reports: for A, B, A that is index 0, while the
    // entry at index 2 stays a row of its own.
    if (source.openBatch == batch) continue;
    source.openBatch = batch;
    source.open = i;
  }
}

ReportTable::ReportTable(const store::TableDef& def)
    : def(def), totals(def.name == store::SyslogTotalsTable().name) {
  static const std::pair<const char*, Field> kData[] = {
      {"ROWS_COUNT", Field::Rows},           {"ARCHIVED_LEVEL4", Field::Level4}, {"ARCHIVED_LEVEL3", Field::Level3},
      {"ARCHIVED_LEVEL2", Field::Level2},    {"ARCHIVED_LEVEL1", Field::Level1},
      {"ARCHIVED_OTHER_LEVEL", Field::Other}, {"ARCHIVED_LEVEL5", Field::Level5}, {"KIND", Field::Kind},
      {"COMPUTER", Field::Computer},         {"RESERVED1", Field::Reserved1},    {"RESERVED2", Field::Reserved2},
      {"REPORTED_AT", Field::ReportedAt},    {"RESERVED3", Field::Reserved3},    {"VERSION", Field::Version}};
  // REPORTED_AT maps to storedAt here, but to the reported time in the data table.
  static const std::pair<const char*, Field> kTotals[] = {{"REPORTED_AT", Field::StoredAt},
                                                         {"COMPUTER", Field::Computer},
                                                         {"RECEIVED", Field::Received},
                                                         {"ARCHIVED", Field::Archived},
                                                         {"DISCARDED", Field::Discarded}};
  for (const store::ColumnDef& c : def.columns) {
    names.push_back(lp::text::ToUtf16(c.name));
    bool known = false;
    for (const auto& [name, field] : totals ? std::span<const std::pair<const char*, Field>>(kTotals)
                                                 : std::span<const std::pair<const char*, Field>>(kData)) {
      if (c.name != name) continue;
      fields.push_back(field);
      known = true;
    }
    // A column without a mapping fails at construction, so names and fields always stay parallel
    // to the table's columns.
    if (!known) throw std::logic_error("no report field for the column " + c.name + " of " + def.name);
  }
}

void ReportTable::Select(const std::vector<HeldReport>& reports) {
  rows.clear();
  for (const HeldReport& r : reports) {
    // An entry with both data and totals gives a row in each table, so equal row numbers may mean
    // different reports.
    if (totals ? r.hasTotals : r.hasData) rows.push_back(&r);
  }
}

std::u16string_view ReportTable::Text(int32_t row, int32_t c) {
  const HeldReport& r = At(row);
  return fields[static_cast<size_t>(c)] == Field::Kind ? r.Kind() : r.Computer();
}

int32_t ReportTable::Integer(int32_t row, int32_t c) {
  const HeldReport& r = At(row);
  // Text and time columns answer 0; the reserved fields are already 32 bits wide and need no
  // clamping.
  switch (fields[static_cast<size_t>(c)]) {
    case Field::Rows: return Clamp(r.rows);
    case Field::Level4: return Clamp(r.levels[4]);
    case Field::Level3: return Clamp(r.levels[3]);
    case Field::Level2: return Clamp(r.levels[2]);
    case Field::Level1: return Clamp(r.levels[1]);
    case Field::Other: return Clamp(r.levels[0]);
    case Field::Level5: return Clamp(r.levels[5]);
    case Field::Reserved1: return r.reserved[0];
    case Field::Reserved2: return r.reserved[1];
    case Field::Reserved3: return r.reserved[2];
    case Field::Version: return r.version;
    case Field::Received: return Clamp(r.totals.received);
    case Field::Archived: return Clamp(r.totals.archived);
    case Field::Discarded: return Clamp(r.totals.discarded);
    default: return 0;
  }
}

EventTimestamp ReportTable::Timestamp(int32_t row, int32_t c) {
  const HeldReport& r = At(row);
  return fields[static_cast<size_t>(c)] == Field::StoredAt ? r.storedAt : r.reportedAt;
}

}  // namespace lp::monitor
