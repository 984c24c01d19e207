// An in-memory EventRowset with its EventRows, for tests.
//
// How tests drive it: make one on the stack with its columns (name and
// FieldType), add rows, set values, hand it to the core, then read what the
// core wrote and discarded:
//   FakeRowset rowset({{u"SOURCE_COMPUTER", FieldTypeText}, {u"DATE", FieldTypeDateTime}});
//   rowset.AddRow({{u"SOURCE_COMPUTER", u"10.0.0.1"}});
//   ProcessEvents(id, &rowset);
//   EXPECT_TRUE(rowset.IsRowDiscarded(0)); EXPECT_EQ(rowset.archiveDoneCount, 1);
//   EXPECT_EQ(rowset.Text(0, u"RULE_NAME"), u"Rule");
// Every contract operation is counted in `faults` under "EventRowset.Op" or
// "EventRow.Op" (faults.Count("EventRowset.GetRowCount")) and can be made to
// raise with faults.FailOn. Misuse raises as the contract says:
// std::out_of_range for a row or column index outside the rowset,
// std::invalid_argument for an unknown field name or a value of the wrong type.
// SyslogColumns() and W3cColumns() give the usual column sets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fakes/FakeWorld.h"
#include "logicprocessor/EventRowset.h"

namespace lp::fakes {

class FakeRowset;

struct FakeColumn {
  std::u16string name;
  int32_t type = FieldTypeText;
};

using FieldValue = std::variant<int32_t, std::u16string, EventTimestamp>;

class FakeRow final : public EventRow {
 public:
  FakeRow(FakeRowset& rowset, std::vector<FieldValue> values);
  virtual ~FakeRow() = default;

  int32_t GetFieldType(int32_t column) override;
  const char16_t* GetFieldText(int32_t column) override;
  const char16_t* GetFieldTextByName(const char16_t* name) override;
  EventTime GetFieldTimeByName(const char16_t* name) override;
  EventDate GetFieldDateByName(const char16_t* name) override;
  EventTimestamp GetFieldTimestamp(int32_t column) override;
  EventTimestamp GetFieldTimestampByName(const char16_t* name) override;
  int32_t GetFieldInteger(int32_t column) override;
  void SetFieldTextByName(const char16_t* text, const char16_t* name) override;
  void SetFieldIntegerByName(int32_t value, const char16_t* name) override;
  int32_t GetFieldTextLength(int32_t column) override;
  int32_t GetColumnIndex(const char16_t* name) override;
  uint64_t GetLayoutId() override;
  int32_t GetColumnCount() override;
  const char16_t* GetColumnName(int32_t column) override;

  // Direct access for tests (not counted, never raising on a planned fault).
  FieldValue& Value(int32_t column);

 private:
  int32_t Column(const char16_t* name, int32_t type);
  FieldValue& Checked(int32_t column, int32_t type);
  FakeRowset& rowset_;
  std::vector<FieldValue> values_;
};

class FakeRowset final : public EventRowset {
 public:
  explicit FakeRowset(std::vector<FakeColumn> columns);
  virtual ~FakeRowset() = default;
  FakeRowset(const FakeRowset&) = delete;
  FakeRowset& operator=(const FakeRowset&) = delete;

  // Appends a row: every field its type's empty value (0, "", all-zero
  // timestamp), then the named values. Raises std::invalid_argument for an
  // unknown name or a value of the wrong type.
  FakeRow& AddRow(std::vector<std::pair<std::u16string, FieldValue>> values = {});
  // Sets one field of one row (not counted).
  void Set(int32_t row, std::u16string_view column, FieldValue value);
  // Reads one field of one row (not counted).
  std::u16string Text(int32_t row, std::u16string_view column);
  int32_t Integer(int32_t row, std::u16string_view column);
  EventTimestamp Timestamp(int32_t row, std::u16string_view column);

  void DiscardRow(int32_t row) override;
  int32_t GetRowCount() override;
  EventRow* GetRow(int32_t row) override;
  int32_t GetColumnCount() override;
  const char16_t* GetColumnName(int32_t column) override;
  void ArchiveDone() override;
  bool IsRowDiscarded(int32_t row) override;
  int32_t GetColumnType(int32_t column) override;
  int32_t GetColumnIndex(const char16_t* name) override;

  const std::vector<FakeColumn>& columns() const { return columns_; }
  int32_t IndexOf(std::u16string_view name) const;  // -1 when absent
  uint64_t layoutId() const { return layoutId_; }

  FaultPlan faults;
  int archiveDoneCount = 0;
  std::vector<int32_t> discardCalls;  // row index of every DiscardRow, in order

 private:
  friend class FakeRow;
  void CheckRow(int32_t row) const;
  std::vector<FakeColumn> columns_;
  std::vector<std::unique_ptr<FakeRow>> rows_;
  std::vector<bool> discarded_;
  uint64_t layoutId_ = 0;
};

// The columns of a syslog batch and of a W3C batch as the host fills them.
std::vector<FakeColumn> SyslogColumns();
std::vector<FakeColumn> W3cColumns();

// A timestamp from its parts.
EventTimestamp MakeTimestamp(int year, int month, int day, int hour = 0, int minute = 0,
                             int second = 0);

}  // namespace lp::fakes
