#include "HeldReports.h"

#include <algorithm>
#include <climits>
#include <span>
#include <stdexcept>

#include "logicprocessor/common/Utf.h"

namespace lp::monitor {
namespace {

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
        held.reserved[i] = held.version >= 2 ? Clamp(int64_t{held.reserved[i]} + later.reserved[i]) : later.reserved[i];
      }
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
  if (later.done) {
    held.storedAt = later.storedAt;
    held.done = true;
  }
}

const std::u16string& HeldReports::KeyOf(std::u16string_view kind, std::u16string_view computer) {
  key.assign(kind);
  key.push_back(u'\0');
  key.append(computer);
  return key;
}

bool HeldReports::HasOpen(std::u16string_view kind, std::u16string_view computer) {
  return !index.empty() && index.find(KeyOf(kind, computer)) != index.end();
}

HeldReport& HeldReports::Open(std::u16string_view kind, std::u16string_view computer) {
  auto [found, added] = index.try_emplace(KeyOf(kind, computer), reports.size());
  if (!added) return reports[found->second];
  try {
    HeldReport& r = reports.emplace_back();
    r.kind = kind;
    r.computer = computer;
    return r;
  } catch (...) {
    index.erase(found);
    throw;
  }
}

void HeldReports::EndBatch(const EventTimestamp& now, bool merge) {
  for (size_t i = openFrom; i < reports.size(); ++i) {
    reports[i].storedAt = now;
    reports[i].done = true;
  }
  if (merge) return;
  openFrom = reports.size();
  index.clear();
}

void HeldReports::Merge() {
  std::unordered_map<std::u16string, size_t> first;
  std::vector<HeldReport> merged;
  merged.reserve(reports.size());
  for (HeldReport& r : reports) {
    auto [found, added] = first.try_emplace(KeyOf(r.kind, r.computer), merged.size());
    if (added) {
      merged.push_back(std::move(r));
    } else {
      AddTo(merged[found->second], r);
    }
  }
  reports = std::move(merged);
  index = std::move(first);
  openFrom = 0;
}

void HeldReports::Reindex(size_t from) {
  openFrom = from;
  index.clear();
  for (size_t i = from; i < reports.size(); ++i) index.try_emplace(KeyOf(reports[i].kind, reports[i].computer), i);
}

ReportTable::ReportTable(const store::TableDef& def)
    : def(def), totals(def.name == store::SyslogTotalsTable().name) {
  static const std::pair<const char*, Field> kData[] = {
      {"ROWS_COUNT", Field::Rows},           {"ARCHIVED_LEVEL4", Field::Level4}, {"ARCHIVED_LEVEL3", Field::Level3},
      {"ARCHIVED_LEVEL2", Field::Level2},    {"ARCHIVED_LEVEL1", Field::Level1},
      {"ARCHIVED_OTHER_LEVEL", Field::Other}, {"ARCHIVED_LEVEL5", Field::Level5}, {"KIND", Field::Kind},
      {"COMPUTER", Field::Computer},         {"RESERVED1", Field::Reserved1},    {"RESERVED2", Field::Reserved2},
      {"REPORTED_AT", Field::ReportedAt},    {"RESERVED3", Field::Reserved3},    {"VERSION", Field::Version}};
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
    if (!known) throw std::logic_error("no report field for the column " + c.name + " of " + def.name);
  }
}

void ReportTable::Select(const std::vector<HeldReport>& reports) {
  rows.clear();
  for (const HeldReport& r : reports) {
    if (totals ? r.hasTotals : r.hasData) rows.push_back(&r);
  }
}

std::u16string_view ReportTable::Text(int32_t row, int32_t c) {
  const HeldReport& r = At(row);
  return fields[static_cast<size_t>(c)] == Field::Kind ? r.kind : r.computer;
}

int32_t ReportTable::Integer(int32_t row, int32_t c) {
  const HeldReport& r = At(row);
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
