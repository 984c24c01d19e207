/*
 * Holds a batch of typed rows in memory and reuses their storage from batch to batch. A Rowset
 * builds one Layout from its column list, and its rows read that layout to turn a column index or
 * name into a place in their text, integer or timestamp array. AddRow hands out rows to fill,
 * DiscardRow only marks them, and Clear ends the batch but keeps the row objects. Bad indices,
 * names and types raise exceptions, except in the GetColumnIndex lookups, which return -1.
 */
#include "logicprocessor/rowset/Rowset.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "logicprocessor/common/Utf.h"

namespace lp::rowset {

// Made by the Rowset constructor and shared by its rows, which keep plain pointers to it and to
// its slots. It must therefore outlive the rows and stay unchanged once the first row exists,
// apart from the cache of recent names.
struct Layout {
  std::vector<Column> columns;
  // Per column, its type and its index in the value array of that type: what
  // every field read checks, kept apart from the names so that it stays in a
  // few cache lines.
  std::vector<ColumnSlot> slots;
  // While the layout is built, each count is the next free index of its type; afterwards it is the
  // length of that array in every row.
  int32_t textCount = 0;
  int32_t integerCount = 0;
  int32_t timestampCount = 0;
  // Views into `columns`, which never changes after the layout is made.
  std::unordered_map<std::u16string_view, int32_t> byName;
  uint64_t layoutId = 0;
  // The names looked up last, by the address of the caller's text: callers
  // ask for the same few fields of every row with the same literal names.
  // A hit is checked against the column's name, so a reused buffer holding
  // another name is never mistaken. A rowset is used by one thread at a time.
  struct RecentName {
    const char16_t* text = nullptr;
    int32_t column = -1;
  };
  mutable std::array<RecentName, 8> recentNames{};
  // Counts up without end; the remainder by the cache's size picks the entry to overwrite, the
  // oldest one.
  mutable uint32_t nextRecent = 0;
};

namespace {

// Layout ids are handed out per distinct column list, so two rowsets share an
// id exactly when their columns match in name, type and order.
uint64_t InternLayout(const std::vector<Column>& columns) {
  static std::mutex mutex;
  static std::map<std::vector<std::pair<std::u16string, int32_t>>, uint64_t> ids;
  // The key is built before the lock is taken, so that the copying of names does not hold up other
  // threads.
  std::vector<std::pair<std::u16string, int32_t>> key;
  key.reserve(columns.size());
  for (const Column& c : columns) key.emplace_back(c.name, c.type);
  std::lock_guard lock(mutex);
  // Entries are never removed, so an id is never given out twice. The first list gets 1, a
  // different one 2, and the first list again finds 1; no list gets 0.
  auto [it, inserted] = ids.try_emplace(std::move(key), ids.size() + 1);
  return it->second;
}

const char* TypeName(int32_t type) {
  switch (type) {
    case FieldTypeInteger: return "integer";
    case FieldTypeDateTime: return "date-time";
    case FieldTypeText: return "text";
    default: return "unknown";
  }
}

// The throwing helpers are kept out of line and marked cold, so that building their messages does
// not weigh on the paths that read fields.
[[noreturn, gnu::noinline, gnu::cold]] void ThrowColumnRange(int32_t column, size_t count) {
  throw std::out_of_range("column index " + std::to_string(column) + " outside a rowset of " +
                          std::to_string(count) + " columns");
}

[[noreturn, gnu::noinline, gnu::cold]] void ThrowRowRange(int32_t row, int32_t count) {
  throw std::out_of_range("row index " + std::to_string(row) + " outside a rowset of " +
                          std::to_string(count) + " rows");
}

std::u16string_view NameView(const char16_t* name) {
  // Checked first because making a view from a null pointer is undefined.
  if (name == nullptr) throw std::invalid_argument("null field name");
  return std::u16string_view(name);
}

[[noreturn, gnu::noinline, gnu::cold]] void ThrowWrongType(const Column& c, int32_t type) {
  throw std::invalid_argument("field " + lp::text::ToUtf8(c.name) + " is " + TypeName(c.type) +
                              ", not " + TypeName(type));
}

}  // namespace

// For a caller whose slot check has already failed: it only finds out which error to raise. When
// the index is in range, the type is taken to be the mismatch.
void Row::ThrowBadSlot(int32_t column, FieldType type) const {
  // Through the unsigned cast one comparison also catches negative indices: -1 becomes 4294967295.
  if (static_cast<size_t>(static_cast<uint32_t>(column)) >= slotCount) ThrowColumnRange(column, slotCount);
  ThrowWrongType(layout->columns[static_cast<size_t>(column)], type);
}

// Each array gets just the fields of its type. With the syslog columns a row has 9 texts, 5
// integers and 3 timestamps, 17 in all.
Row::Row(const Layout* layout_)
    : layout(layout_),
      slots(layout_->slots.data()),
      slotCount(layout_->slots.size()),
      texts(static_cast<size_t>(layout_->textCount)),
      integers(static_cast<size_t>(layout_->integerCount), 0),
      timestamps(static_cast<size_t>(layout_->timestampCount), EventTimestamp{}) {}

Row::~Row() = default;

// Makes a used row look new for AddRow. Clearing a text keeps its capacity, so refilling it seldom
// allocates; the discarded mark must go too, or the next batch would lose the row.
void Row::Reset() {
  for (std::u16string& t : texts) t.clear();
  std::fill(integers.begin(), integers.end(), 0);
  std::fill(timestamps.begin(), timestamps.end(), EventTimestamp{});
  discarded = false;
}

int32_t Row::ColumnByName(const char16_t* name) const {
  if (name != nullptr) {
    for (const Layout::RecentName& recent : layout->recentNames) {
      // Only addresses are compared here. The stored pointer is never read through, so it does no
      // harm if its text is gone by now.
      if (recent.text != name) continue;
      const std::u16string& columnName = layout->columns[static_cast<size_t>(recent.column)].name;
      // Compares the caller's current text with the column's name and stops at the first
      // difference, which includes the terminator of a shorter name.
      size_t i = 0;
      while (i < columnName.size() && name[i] == columnName[i]) ++i;
      // Both must end together: for the column DATE, a buffer now holding "DATE2" matches four
      // characters but has '2' where the terminator should be. The search then goes on, as another
      // entry may have the same address.
      if (i == columnName.size() && name[i] == u'\0') return recent.column;
    }
  }
  std::u16string_view view = NameView(name);
  auto it = layout->byName.find(view);
  if (it == layout->byName.end()) {
    throw std::invalid_argument("no field named " + lp::text::ToUtf8(view));
  }
  if (name != nullptr) {
    // Remembers the name only after it was found, so each filled entry has a valid column. The
    // ninth name stored overwrites the first.
    layout->recentNames[layout->nextRecent++ % layout->recentNames.size()] = {name, it->second};
  }
  return it->second;
}

void Row::SetText(int32_t column, std::u16string_view text) {
  std::u16string& field = texts[static_cast<size_t>(Slot(column, FieldTypeText))];
  field.assign(text);
  // Tests the capacity, not the length, since that is the memory held. The flag stays set, even if
  // a short text follows, until Clear has looked at the row.
  if (field.capacity() > Rowset::kKeptTextCapacity) longText = true;
}

void Row::SetTextFromUtf8(int32_t column, std::string_view text) {
  std::u16string& field = texts[static_cast<size_t>(Slot(column, FieldTypeText))];
  // Needed because the conversion appends; the field's storage is kept for the new text.
  field.clear();
  lp::text::AppendUtf16(text, field);
  if (field.capacity() > Rowset::kKeptTextCapacity) longText = true;
}

std::u16string_view Row::TextView(int32_t column) const {
  return texts[static_cast<size_t>(Slot(column, FieldTypeText))];
}

int32_t Row::GetFieldType(int32_t column) {
  if (column < 0 || static_cast<size_t>(column) >= layout->columns.size()) {
    ThrowColumnRange(column, layout->columns.size());
  }
  return layout->columns[static_cast<size_t>(column)].type;
}

// The pointer leads into the row's own string, so it holds only until the field is set again or
// the row is reset or cleared.
const char16_t* Row::GetFieldText(int32_t column) {
  return texts[static_cast<size_t>(Slot(column, FieldTypeText))].c_str();
}

const char16_t* Row::GetFieldTextByName(const char16_t* name) {
  return GetFieldText(ColumnByName(name));
}

// Reads the whole timestamp and returns its time part; the column must be a date-time column,
// whatever its name.
EventTime Row::GetFieldTimeByName(const char16_t* name) {
  EventTimestamp t = GetFieldTimestamp(ColumnByName(name));
  return EventTime{t.hour, t.minute, t.second};
}

EventDate Row::GetFieldDateByName(const char16_t* name) {
  EventTimestamp t = GetFieldTimestamp(ColumnByName(name));
  return EventDate{t.year, t.month, t.day};
}

EventTimestamp Row::GetFieldTimestamp(int32_t column) {
  return timestamps[static_cast<size_t>(Slot(column, FieldTypeDateTime))];
}

EventTimestamp Row::GetFieldTimestampByName(const char16_t* name) {
  return GetFieldTimestamp(ColumnByName(name));
}

int32_t Row::GetFieldInteger(int32_t column) {
  return integers[static_cast<size_t>(Slot(column, FieldTypeInteger))];
}

void Row::SetFieldTextByName(const char16_t* text, const char16_t* name) {
  // The name is resolved before the text is checked, so an unknown name is the error reported when
  // both are wrong.
  int32_t column = ColumnByName(name);
  if (text == nullptr) throw std::invalid_argument("null text");
  SetText(column, std::u16string_view(text));
}

void Row::SetFieldIntegerByName(int32_t value, const char16_t* name) {
  SetInteger(ColumnByName(name), value);
}

// Counts UTF-16 units without the terminator, so a character outside the basic plane counts as
// two.
int32_t Row::GetFieldTextLength(int32_t column) {
  return static_cast<int32_t>(texts[static_cast<size_t>(Slot(column, FieldTypeText))].size());
}

// For asking whether a column exists: null and unknown names give -1 where ColumnByName raises,
// and the cache of recent names is neither used nor changed.
int32_t Row::GetColumnIndex(const char16_t* name) {
  if (name == nullptr) return -1;
  auto it = layout->byName.find(std::u16string_view(name));
  return it == layout->byName.end() ? -1 : it->second;
}

uint64_t Row::GetLayoutId() { return layout->layoutId; }

int32_t Row::GetColumnCount() { return static_cast<int32_t>(layout->columns.size()); }

const char16_t* Row::GetColumnName(int32_t column) {
  if (column < 0 || static_cast<size_t>(column) >= layout->columns.size()) {
    ThrowColumnRange(column, layout->columns.size());
  }
  return layout->columns[static_cast<size_t>(column)].name.c_str();
}

Rowset::Rowset(std::vector<Column> columns) : layout(std::make_unique<Layout>()) {
  // The columns must be in their final place before byName is filled, since its keys are views
  // into these very strings.
  layout->columns = std::move(columns);
  layout->slots.reserve(layout->columns.size());
  for (size_t i = 0; i < layout->columns.size(); ++i) {
    const Column& c = layout->columns[i];
    if (c.name.empty()) throw std::invalid_argument("empty column name");
    // Numbers the columns within their type: text, date-time, text gives the slots 0, 0 and 1.
    switch (c.type) {
      case FieldTypeText: layout->slots.push_back({c.type, layout->textCount++}); break;
      case FieldTypeInteger: layout->slots.push_back({c.type, layout->integerCount++}); break;
      case FieldTypeDateTime: layout->slots.push_back({c.type, layout->timestampCount++}); break;
      default:
        throw std::invalid_argument("column " + lp::text::ToUtf8(c.name) + " has type " +
                                    std::to_string(static_cast<int32_t>(c.type)) +
                                    ", not a field type");
    }
    if (!layout->byName.emplace(c.name, static_cast<int32_t>(i)).second) {
      throw std::invalid_argument("duplicate column " + lp::text::ToUtf8(c.name));
    }
  }
  // Done last, so that a list rejected above never takes an id.
  layout->layoutId = InternLayout(layout->columns);
}

Rowset::~Rowset() = default;

// Rows beyond rowCount are left from earlier batches and are reused before new ones are made. Each
// row is an object of its own, so a returned reference stays valid while more rows are added;
// after Clear the same object serves another row.
Row& Rowset::AddRow() {
  if (static_cast<size_t>(rowCount) == rows.size()) {
    rows.push_back(std::unique_ptr<Row>(new Row(layout.get())));
  } else {
    rows[static_cast<size_t>(rowCount)]->Reset();
  }
  return *rows[static_cast<size_t>(rowCount++)];
}

Row& Rowset::CheckedRow(int32_t row) const {
  // The bound is rowCount and not rows.size(), because the rows kept for reuse are not part of the
  // batch.
  if (row < 0 || row >= rowCount) ThrowRowRange(row, rowCount);
  return *rows[static_cast<size_t>(row)];
}

Row& Rowset::MutableRow(int32_t row) { return CheckedRow(row); }

void Rowset::Clear() {
  // A burst of long texts must not keep its memory for good: texts past
  // kKeptTextCapacity give their storage back, the usual short ones keep it.
  for (int32_t i = 0; i < rowCount; ++i) {
    Row& row = *rows[static_cast<size_t>(i)];
    // The flag spares the usual row a pass over its texts.
    if (!row.longText) continue;
    for (std::u16string& t : row.texts) {
      // Swapping with an empty temporary frees the storage, which clear() would keep.
      if (t.capacity() > kKeptTextCapacity) std::u16string().swap(t);
    }
    row.longText = false;
  }
  rowCount = 0;
  // The count belongs to one batch, so the next one starts at 0 again.
  archiveDoneCount.store(0);
}

int32_t Rowset::GetArchiveDoneCount() const { return archiveDoneCount.load(); }

// Counted anew at each call, since discarded rows still count in rowCount: of 5 rows with 2
// discarded it returns 3.
int32_t Rowset::GetKeptRowCount() const {
  int32_t kept = 0;
  for (int32_t i = 0; i < rowCount; ++i) kept += rows[static_cast<size_t>(i)]->discarded ? 0 : 1;
  return kept;
}

const std::vector<Column>& Rowset::GetColumns() const { return layout->columns; }

// Only marks the row; it stays readable and the indices of the others do not shift. Discarding it
// twice changes nothing.
void Rowset::DiscardRow(int32_t row) { CheckedRow(row).discarded = true; }

int32_t Rowset::GetRowCount() { return rowCount; }

EventRow* Rowset::GetRow(int32_t row) { return &CheckedRow(row); }

int32_t Rowset::GetColumnCount() { return static_cast<int32_t>(layout->columns.size()); }

const char16_t* Rowset::GetColumnName(int32_t column) {
  if (column < 0 || static_cast<size_t>(column) >= layout->columns.size()) {
    ThrowColumnRange(column, layout->columns.size());
  }
  return layout->columns[static_cast<size_t>(column)].name.c_str();
}

// An atomic addition, so calls from several threads at once are all counted.
void Rowset::ArchiveDone() { archiveDoneCount.fetch_add(1); }

bool Rowset::IsRowDiscarded(int32_t row) { return CheckedRow(row).discarded; }

int32_t Rowset::GetColumnType(int32_t column) {
  if (column < 0 || static_cast<size_t>(column) >= layout->columns.size()) {
    ThrowColumnRange(column, layout->columns.size());
  }
  return layout->columns[static_cast<size_t>(column)].type;
}

int32_t Rowset::GetColumnIndex(const char16_t* name) {
  if (name == nullptr) return -1;
  auto it = layout->byName.find(std::u16string_view(name));
  return it == layout->byName.end() ? -1 : it->second;
}

}  // namespace lp::rowset
