// A minimal in-memory rowset of one row for the alert fuzz target. Unlike the
// test fakes it allows any field type code (unsupported ones included), so
// that every branch of template expansion is reachable, and it counts and
// records nothing.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "logicprocessor/EventRowset.h"

namespace lp::fuzz {

// Serves one vector of typed fields through both the rowset and the row interface, with a single
// object in both roles. A name is first turned into a column index by ByName; typed reads and
// writes then pass through Typed, which compares the stored type code with the wanted one after At
// has checked the bounds. A bad index, an unknown name or a wrong type ends in an exception.
// Setters change the stored fields in place, so later reads see the new values.
struct FuzzField {
  std::u16string name;
  int32_t type = FieldTypeText;  // any code; 1, 5 and 6 carry a value
  int32_t integer = 0;
  EventTimestamp stamp{};
  std::u16string text;  // may hold U+0000
};

class FuzzRowset final : public EventRowset, public EventRow {
 public:
  explicit FuzzRowset(std::vector<FuzzField> fields) : fields_(std::move(fields)) {}
  virtual ~FuzzRowset() = default;

  const std::vector<FuzzField>& fields() const { return fields_; }
  EventRow* row() { return this; }

  // EventRowset
  void DiscardRow(int32_t) override {}
  int32_t GetRowCount() override { return 1; }
  // The row is this object itself, so the pointer is valid only while the rowset lives.
  EventRow* GetRow(int32_t index) override {
    if (index != 0) throw std::out_of_range("row");
    return this;
  }
  int32_t GetColumnCount() override { return static_cast<int32_t>(fields_.size()); }
  const char16_t* GetColumnName(int32_t column) override { return At(column).name.c_str(); }
  void ArchiveDone() override {}
  bool IsRowDiscarded(int32_t) override { return false; }
  int32_t GetColumnType(int32_t column) override { return At(column).type; }
  // The first match wins: with columns A, B, A the name A gives 0, and the last column is
  // reachable by index only. A null name gives -1.
  int32_t GetColumnIndex(const char16_t* name) override {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (name != nullptr && fields_[i].name == name) return static_cast<int32_t>(i);
    }
    return -1;
  }

  // EventRow
  int32_t GetFieldType(int32_t column) override { return At(column).type; }
  const char16_t* GetFieldText(int32_t column) override { return Typed(column, FieldTypeText).text.c_str(); }
  const char16_t* GetFieldTextByName(const char16_t* name) override {
    return GetFieldText(ByName(name));
  }
  EventTime GetFieldTimeByName(const char16_t* name) override {
    const EventTimestamp& t = Typed(ByName(name), FieldTypeDateTime).stamp;
    return EventTime{t.hour, t.minute, t.second};
  }
  EventDate GetFieldDateByName(const char16_t* name) override {
    const EventTimestamp& t = Typed(ByName(name), FieldTypeDateTime).stamp;
    return EventDate{t.year, t.month, t.day};
  }
  EventTimestamp GetFieldTimestamp(int32_t column) override { return Typed(column, FieldTypeDateTime).stamp; }
  EventTimestamp GetFieldTimestampByName(const char16_t* name) override {
    return GetFieldTimestamp(ByName(name));
  }
  int32_t GetFieldInteger(int32_t column) override { return Typed(column, FieldTypeInteger).integer; }
  void SetFieldTextByName(const char16_t* text, const char16_t* name) override {
    Typed(ByName(name), FieldTypeText).text = text == nullptr ? u"" : text;
  }
  void SetFieldIntegerByName(int32_t value, const char16_t* name) override {
    Typed(ByName(name), FieldTypeInteger).integer = value;
  }
  int32_t GetFieldTextLength(int32_t column) override {
    return static_cast<int32_t>(Typed(column, FieldTypeText).text.size());
  }
  // Equal for equal column lists, as the contract asks: the engine keeps
  // per-layout lookups (filters, templates) keyed by it.
  uint64_t GetLayoutId() override {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a over names and types
    const auto mix = [&hash](uint64_t value) {
      hash ^= value;
      hash *= 1099511628211ull;
    };
    for (const FuzzField& field : fields_) {
      for (const char16_t c : field.name) mix(c);
      mix(0x10000u + static_cast<uint32_t>(field.type));
    }
    return hash;
  }

 private:
  FuzzField& At(int32_t column) {
    // With three fields, 0 to 2 pass while -1 and 3 throw.
    if (column < 0 || static_cast<size_t>(column) >= fields_.size()) throw std::out_of_range("column");
    return fields_[static_cast<size_t>(column)];
  }
  FuzzField& Typed(int32_t column, int32_t type) {
    FuzzField& field = At(column);
    if (field.type != type) throw std::invalid_argument("field has another type");
    return field;
  }
  int32_t ByName(const char16_t* name) {
    const int32_t column = GetColumnIndex(name);
    if (column < 0) throw std::invalid_argument("no such column");
    return column;
  }

  std::vector<FuzzField> fields_;
};

}  // namespace lp::fuzz
