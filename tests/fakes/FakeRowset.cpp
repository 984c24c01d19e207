/*
 * Keeps a batch of rows in memory and offers it through the rowset and row interfaces. A rowset
 * owns its columns, its rows and one discard flag per row; a row owns its values and refers back
 * to the rowset for column lookup, layout id and fault plan, so the rowset must outlive its rows.
 * Interface calls go through the fault plan before they check their arguments, while the test
 * helpers bypass it. Values stay lined up with the columns by index, and each is created with its
 * column's type.
 */
#include "fakes/FakeRowset.h"

#include <stdexcept>

namespace lp::fakes {
namespace {

// The last return needs no test, because text is the only alternative left in the variant.
int32_t TypeOf(const FieldValue& value) {
  if (std::holds_alternative<int32_t>(value)) return FieldTypeInteger;
  if (std::holds_alternative<EventTimestamp>(value)) return FieldTypeDateTime;
  return FieldTypeText;
}

// Gives a value for which TypeOf answers the same type again, so a field never set still passes
// the type checks. A type that is neither integer nor date-time becomes text.
FieldValue EmptyOf(int32_t type) {
  if (type == FieldTypeInteger) return int32_t{0};
  if (type == FieldTypeDateTime) return EventTimestamp{};
  return std::u16string();
}

std::string Name(const char16_t* name) { return name == nullptr ? "<null>" : Utf8(name); }

}  // namespace

// Expects one value per column, in column order, as AddRow builds them.
FakeRow::FakeRow(FakeRowset& rowset, std::vector<FieldValue> values)
    : rowset_(rowset), values_(std::move(values)) {}

// The shared way to a field, without fault counting. The -1 that IndexOf gives for an absent name
// also ends here as std::out_of_range. The vector is not resized after construction, so the
// reference lasts as long as the row.
FieldValue& FakeRow::Value(int32_t column) {
  if (column < 0 || static_cast<size_t>(column) >= values_.size()) {
    throw std::out_of_range("column index out of range");
  }
  return values_[static_cast<size_t>(column)];
}

// Finds a column by name and checks its declared type; a type of 0 skips that check. A null name
// is reported like an unknown one.
int32_t FakeRow::Column(const char16_t* name, int32_t type) {
  const int32_t column = name == nullptr ? -1 : rowset_.IndexOf(name);
  if (column < 0) {
    throw std::invalid_argument("no column named " + Name(name));
  }
  if (type != 0 && rowset_.columns_[static_cast<size_t>(column)].type != type) {
    throw std::invalid_argument("column " + Name(name) + " has another type");
  }
  return column;
}

// Checks the type of the stored value, where Column checks the declared one. The two agree as long
// as code that assigns through Value keeps the type. A bad index raises std::out_of_range before
// the type is looked at.
FieldValue& FakeRow::Checked(int32_t column, int32_t type) {
  FieldValue& value = Value(column);
  if (TypeOf(value) != type) {
    throw std::invalid_argument("field has another type");
  }
  return value;
}

int32_t FakeRow::GetFieldType(int32_t column) {
  rowset_.faults.Hit("EventRow.GetFieldType");
  return TypeOf(Value(column));
}

const char16_t* FakeRow::GetFieldText(int32_t column) {
  rowset_.faults.Hit("EventRow.GetFieldText");
  // The pointer leads into the row's own string, so it is good only until that field is written
  // again.
  return std::get<std::u16string>(Checked(column, FieldTypeText)).c_str();
}

const char16_t* FakeRow::GetFieldTextByName(const char16_t* name) {
  rowset_.faults.Hit("EventRow.GetFieldTextByName");
  return std::get<std::u16string>(Value(Column(name, FieldTypeText))).c_str();
}

// Takes the time half of a full timestamp: 2024-05-06 07:08:09 gives 7, 8, 9, and
// GetFieldDateByName gives 2024, 5, 6 from the same field.
EventTime FakeRow::GetFieldTimeByName(const char16_t* name) {
  rowset_.faults.Hit("EventRow.GetFieldTimeByName");
  const auto& t = std::get<EventTimestamp>(Value(Column(name, FieldTypeDateTime)));
  return EventTime{t.hour, t.minute, t.second};
}

EventDate FakeRow::GetFieldDateByName(const char16_t* name) {
  rowset_.faults.Hit("EventRow.GetFieldDateByName");
  const auto& t = std::get<EventTimestamp>(Value(Column(name, FieldTypeDateTime)));
  return EventDate{t.year, t.month, t.day};
}

EventTimestamp FakeRow::GetFieldTimestamp(int32_t column) {
  rowset_.faults.Hit("EventRow.GetFieldTimestamp");
  return std::get<EventTimestamp>(Checked(column, FieldTypeDateTime));
}

EventTimestamp FakeRow::GetFieldTimestampByName(const char16_t* name) {
  rowset_.faults.Hit("EventRow.GetFieldTimestampByName");
  return std::get<EventTimestamp>(Value(Column(name, FieldTypeDateTime)));
}

int32_t FakeRow::GetFieldInteger(int32_t column) {
  rowset_.faults.Hit("EventRow.GetFieldInteger");
  return std::get<int32_t>(Checked(column, FieldTypeInteger));
}

void FakeRow::SetFieldTextByName(const char16_t* text, const char16_t* name) {
  rowset_.faults.Hit("EventRow.SetFieldTextByName");
  // The text is copied in full before the old value is replaced, so it may point into the very
  // field being set. Null is stored as empty text.
  Value(Column(name, FieldTypeText)) = std::u16string(text == nullptr ? u"" : text);
}

void FakeRow::SetFieldIntegerByName(int32_t value, const char16_t* name) {
  rowset_.faults.Hit("EventRow.SetFieldIntegerByName");
  Value(Column(name, FieldTypeInteger)) = value;
}

int32_t FakeRow::GetFieldTextLength(int32_t column) {
  rowset_.faults.Hit("EventRow.GetFieldTextLength");
  // Counts char16_t units without the terminator, so a character stored as a surrogate pair counts
  // as 2.
  return static_cast<int32_t>(std::get<std::u16string>(Checked(column, FieldTypeText)).size());
}

int32_t FakeRow::GetColumnIndex(const char16_t* name) {
  rowset_.faults.Hit("EventRow.GetColumnIndex");
  // An absent or null name gives -1 here, whereas the getters and setters by name raise for it.
  return name == nullptr ? -1 : rowset_.IndexOf(name);
}

uint64_t FakeRow::GetLayoutId() {
  rowset_.faults.Hit("EventRow.GetLayoutId");
  // Taken from the rowset, so all its rows give the same id and an index looked up for one row
  // holds for the others.
  return rowset_.layoutId_;
}

int32_t FakeRow::GetColumnCount() {
  rowset_.faults.Hit("EventRow.GetColumnCount");
  return static_cast<int32_t>(rowset_.columns_.size());
}

const char16_t* FakeRow::GetColumnName(int32_t column) {
  rowset_.faults.Hit("EventRow.GetColumnName");
  if (column < 0 || static_cast<size_t>(column) >= rowset_.columns_.size()) {
    throw std::out_of_range("column index out of range");
  }
  // Columns do not change after construction, so this pointer lasts as long as the rowset.
  return rowset_.columns_[static_cast<size_t>(column)].name.c_str();
}

FakeRowset::FakeRowset(std::vector<FakeColumn> columns) : columns_(std::move(columns)) {
  // FNV-1a over the names and types: equal layouts give equal ids.
  uint64_t hash = 1469598103934665603ull;
  // Takes a whole char16_t or type mark per step, not single bytes. The order of steps matters, so
  // the same columns in another order normally give another id.
  auto mix = [&hash](uint64_t value) {
    hash ^= value;
    hash *= 1099511628211ull;
  };
  for (const auto& column : columns_) {
    for (char16_t c : column.name) mix(c);
    // A char16_t is at most 0xFFFF, so for a type that is not negative this mark cannot be
    // mistaken for a letter. It closes each name: "AB", "C" and "A", "BC" feed different sequences
    // even with equal types.
    mix(0x10000u + static_cast<uint32_t>(column.type));
  }
  layoutId_ = hash;
}

// Builds the whole row aside and appends it last, so an unknown name or wrong type raises with the
// rowset unchanged.
FakeRow& FakeRowset::AddRow(std::vector<std::pair<std::u16string, FieldValue>> values) {
  std::vector<FieldValue> fields;
  fields.reserve(columns_.size());
  for (const auto& column : columns_) fields.push_back(EmptyOf(column.type));
  for (auto& [name, value] : values) {
    const int32_t column = IndexOf(name);
    if (column < 0) throw std::invalid_argument("no column named " + Utf8(name));
    if (TypeOf(value) != columns_[static_cast<size_t>(column)].type) {
      throw std::invalid_argument("column " + Utf8(name) + " has another type");
    }
    // A name given twice keeps the later value.
    fields[static_cast<size_t>(column)] = std::move(value);
  }
  // Rows are held by pointer, so references from AddRow and pointers from GetRow stay valid while
  // more rows are added.
  rows_.push_back(std::make_unique<FakeRow>(*this, std::move(fields)));
  // Must grow together with rows_, because both are read with the same row index.
  discarded_.push_back(false);
  return *rows_.back();
}

// Checks row, name and type before writing, so a call that raises changes nothing.
void FakeRowset::Set(int32_t row, std::u16string_view column, FieldValue value) {
  CheckRow(row);
  const int32_t index = IndexOf(column);
  if (index < 0) throw std::invalid_argument("no column named " + Utf8(column));
  if (TypeOf(value) != columns_[static_cast<size_t>(index)].type) {
    throw std::invalid_argument("column " + Utf8(column) + " has another type");
  }
  rows_[static_cast<size_t>(row)]->Value(index) = std::move(value);
}

std::u16string FakeRowset::Text(int32_t row, std::u16string_view column) {
  CheckRow(row);
  // Returns a copy, which later writes do not affect. An absent column raises std::out_of_range
  // from Value, and a column of another type makes std::get raise std::bad_variant_access.
  return std::get<std::u16string>(rows_[static_cast<size_t>(row)]->Value(IndexOf(column)));
}

int32_t FakeRowset::Integer(int32_t row, std::u16string_view column) {
  CheckRow(row);
  return std::get<int32_t>(rows_[static_cast<size_t>(row)]->Value(IndexOf(column)));
}

EventTimestamp FakeRowset::Timestamp(int32_t row, std::u16string_view column) {
  CheckRow(row);
  return std::get<EventTimestamp>(rows_[static_cast<size_t>(row)]->Value(IndexOf(column)));
}

void FakeRowset::CheckRow(int32_t row) const {
  if (row < 0 || static_cast<size_t>(row) >= rows_.size()) {
    throw std::out_of_range("row index out of range");
  }
}

// Names are compared exactly, with case, and the first match wins if a name occurs twice.
int32_t FakeRowset::IndexOf(std::u16string_view name) const {
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].name == name) return static_cast<int32_t>(i);
  }
  return -1;
}

// Only marks the row and removes nothing: after discarding row 1 of 3 the count is still 3 and row
// 2 keeps its index. A planned fault or bad index leaves no mark and no entry in discardCalls.
// Discarding again adds another entry.
void FakeRowset::DiscardRow(int32_t row) {
  faults.Hit("EventRowset.DiscardRow");
  CheckRow(row);
  discardCalls.push_back(row);
  discarded_[static_cast<size_t>(row)] = true;
}

int32_t FakeRowset::GetRowCount() {
  faults.Hit("EventRowset.GetRowCount");
  return static_cast<int32_t>(rows_.size());
}

EventRow* FakeRowset::GetRow(int32_t row) {
  faults.Hit("EventRowset.GetRow");
  CheckRow(row);
  // The rowset keeps ownership. Discarded rows are handed out too, so callers that want to skip
  // them must ask IsRowDiscarded.
  return rows_[static_cast<size_t>(row)].get();
}

int32_t FakeRowset::GetColumnCount() {
  faults.Hit("EventRowset.GetColumnCount");
  return static_cast<int32_t>(columns_.size());
}

const char16_t* FakeRowset::GetColumnName(int32_t column) {
  faults.Hit("EventRowset.GetColumnName");
  if (column < 0 || static_cast<size_t>(column) >= columns_.size()) {
    throw std::out_of_range("column index out of range");
  }
  return columns_[static_cast<size_t>(column)].name.c_str();
}

void FakeRowset::ArchiveDone() {
  faults.Hit("EventRowset.ArchiveDone");
  // Reached only if the fault plan did not raise, so this counts the calls that completed.
  ++archiveDoneCount;
}

bool FakeRowset::IsRowDiscarded(int32_t row) {
  faults.Hit("EventRowset.IsRowDiscarded");
  CheckRow(row);
  return discarded_[static_cast<size_t>(row)];
}

int32_t FakeRowset::GetColumnType(int32_t column) {
  faults.Hit("EventRowset.GetColumnType");
  if (column < 0 || static_cast<size_t>(column) >= columns_.size()) {
    throw std::out_of_range("column index out of range");
  }
  // The declared type, known even with no rows; a row's GetFieldType goes by the stored value
  // instead.
  return columns_[static_cast<size_t>(column)].type;
}

int32_t FakeRowset::GetColumnIndex(const char16_t* name) {
  faults.Hit("EventRowset.GetColumnIndex");
  return name == nullptr ? -1 : IndexOf(name);
}

// The order fixes the indexes and enters the layout id: MESSAGE is column 12 and RULE_NAME 14
// here, but 26 and 28 in W3cColumns. An index looked up for one layout therefore must not be used
// with the other.
std::vector<FakeColumn> SyslogColumns() {
  return {
      {u"VOQ_ID", FieldTypeText},          {u"RECEIVED_AT", FieldTypeDateTime},
      {u"DATE", FieldTypeDateTime},        {u"TIME", FieldTypeDateTime},
      {u"SOURCE_COMPUTER", FieldTypeText}, {u"SOURCE_ADDRESS", FieldTypeText},
      {u"FACILITY", FieldTypeInteger},     {u"SEVERITY", FieldTypeInteger},
      {u"PROGRAM", FieldTypeText},         {u"PROCESS_ID", FieldTypeText},
      {u"MESSAGE_ID", FieldTypeText},      {u"STRUCTURED_DATA", FieldTypeText},
      {u"MESSAGE", FieldTypeText},         {u"SYSLOG_FORMAT", FieldTypeInteger},
      {u"RULE_NAME", FieldTypeText},       {u"PC_ALERT_LEVEL", FieldTypeInteger},
  };
}

// Shares its first five columns with SyslogColumns, then differs; RULE_NAME and PC_ALERT_LEVEL
// close both lists. Inserting a column shifts the index of those after it.
std::vector<FakeColumn> W3cColumns() {
  return {
      {u"VOQ_ID", FieldTypeText},          {u"RECEIVED_AT", FieldTypeDateTime},
      {u"DATE", FieldTypeDateTime},        {u"TIME", FieldTypeDateTime},
      {u"SOURCE_COMPUTER", FieldTypeText}, {u"S_SITENAME", FieldTypeText},
      {u"S_COMPUTERNAME", FieldTypeText},  {u"S_IP", FieldTypeText},
      {u"CS_METHOD", FieldTypeText},       {u"CS_URI_STEM", FieldTypeText},
      {u"CS_URI_QUERY", FieldTypeText},    {u"S_PORT", FieldTypeInteger},
      {u"CS_USERNAME", FieldTypeText},     {u"C_IP", FieldTypeText},
      {u"CS_VERSION", FieldTypeText},      {u"CS_USER_AGENT", FieldTypeText},
      {u"CS_COOKIE", FieldTypeText},       {u"CS_REFERER", FieldTypeText},
      {u"CS_HOST", FieldTypeText},         {u"SC_STATUS", FieldTypeInteger},
      {u"SC_SUBSTATUS", FieldTypeInteger}, {u"SC_WIN32_STATUS", FieldTypeInteger},
      {u"SC_BYTES", FieldTypeInteger},     {u"CS_BYTES", FieldTypeInteger},
      {u"TIME_TAKEN", FieldTypeInteger},   {u"EXTRA_FIELDS", FieldTypeText},
      {u"MESSAGE", FieldTypeText},         {u"PARSED", FieldTypeInteger},
      {u"RULE_NAME", FieldTypeText},       {u"PC_ALERT_LEVEL", FieldTypeInteger},
  };
}

EventTimestamp MakeTimestamp(int year, int month, int day, int hour, int minute, int second) {
  // The braces zero whatever the lines below do not set. The parts are narrowed to 16 bits without
  // a calendar check, so month 13 is stored as 13.
  EventTimestamp t{};
  t.year = static_cast<int16_t>(year);
  t.month = static_cast<uint16_t>(month);
  t.day = static_cast<uint16_t>(day);
  t.hour = static_cast<uint16_t>(hour);
  t.minute = static_cast<uint16_t>(minute);
  t.second = static_cast<uint16_t>(second);
  return t;
}

}  // namespace lp::fakes
