// A small EventRow for the filter tests. The shared rowset fake cannot be
// linked here: its objects bring a fake CreateFilterFromFilterDefinition that
// would take the place of the component's. This one also counts the column
// lookups, and reads nothing by name.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "logicprocessor/EventRowset.h"

namespace lp::filter::testing {

using Value = std::variant<std::u16string, int32_t, EventTimestamp>;

// The columns of one rowset: names and values in order, one layout id.
class TestRow final : public EventRow {
 public:
  struct Field {
    std::u16string name;
    Value value;
  };

  TestRow(uint64_t layoutId, std::vector<Field> fields) : layoutId_(layoutId), fields_(std::move(fields)) {}
  virtual ~TestRow() = default;

  int32_t GetFieldType(int32_t column) override {
    const Value& value = At(column);
    if (std::holds_alternative<int32_t>(value)) return FieldTypeInteger;
    if (std::holds_alternative<EventTimestamp>(value)) return FieldTypeDateTime;
    return FieldTypeText;
  }
  const char16_t* GetFieldText(int32_t column) override {
    if (failReads) throw std::runtime_error("the row cannot be read");
    return std::get<std::u16string>(At(column)).c_str();
  }
  int32_t GetFieldTextLength(int32_t column) override {
    return static_cast<int32_t>(std::get<std::u16string>(At(column)).size());
  }
  int32_t GetFieldInteger(int32_t column) override { return std::get<int32_t>(At(column)); }
  EventTimestamp GetFieldTimestamp(int32_t column) override { return std::get<EventTimestamp>(At(column)); }
  int32_t GetColumnIndex(const char16_t* name) override {
    ++columnLookups;
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].name == name) return static_cast<int32_t>(i);
    }
    return -1;
  }
  uint64_t GetLayoutId() override { return layoutId_; }
  int32_t GetColumnCount() override { return static_cast<int32_t>(fields_.size()); }
  const char16_t* GetColumnName(int32_t column) override {
    At(column);
    return fields_[static_cast<size_t>(column)].name.c_str();
  }

  const char16_t* GetFieldTextByName(const char16_t*) override { throw Unexpected(); }
  EventTime GetFieldTimeByName(const char16_t*) override { throw Unexpected(); }
  EventDate GetFieldDateByName(const char16_t*) override { throw Unexpected(); }
  EventTimestamp GetFieldTimestampByName(const char16_t*) override { throw Unexpected(); }
  void SetFieldTextByName(const char16_t*, const char16_t*) override { throw Unexpected(); }
  void SetFieldIntegerByName(int32_t, const char16_t*) override { throw Unexpected(); }

  // Changes a value in place, keeping the layout.
  void Set(int32_t column, Value value) { fields_.at(static_cast<size_t>(column)).value = std::move(value); }

  int columnLookups = 0;
  bool failReads = false;

 private:
  static std::logic_error Unexpected() { return std::logic_error("a filter reads fields by column"); }

  const Value& At(int32_t column) const {
    if (column < 0 || static_cast<size_t>(column) >= fields_.size()) {
      throw std::out_of_range("column index out of range");
    }
    return fields_[static_cast<size_t>(column)].value;
  }

  uint64_t layoutId_;
  std::vector<Field> fields_;
};

}  // namespace lp::filter::testing
