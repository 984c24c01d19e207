#include "alerts/TemplateExpansion.h"

#include <algorithm>
#include <cwctype>
#include <optional>
#include <string>
#include <string_view>

#include "log/Log.h"
#include "matching/EventTime.h"
#include "platform/LocalTime.h"

namespace lp {

namespace {

constexpr size_t kFormatBufferSize = 128;

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Upper case of one UTF-16 code unit by the process's locale; surrogates and
// mappings that would leave the basic plane stay as they are, so the length
// of a text never changes.
char16_t ToUpperUnit(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
  if (IsSurrogate(c)) return c;
  // wint_t is 16 bits wide on Windows, 32 on Linux.
  const uint32_t upper = static_cast<uint32_t>(std::towupper(static_cast<wint_t>(c)));
  if (upper > 0xFFFF || IsSurrogate(static_cast<char32_t>(upper))) return c;
  return static_cast<char16_t>(upper);
}

void AppendUpper(std::u16string& out, std::u16string_view text) {
  for (char16_t c : text) out.push_back(ToUpperUnit(c));
}

}  // namespace

std::u16string UpperCased(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  AppendUpper(out, text);
  return out;
}

namespace {

// `value` in signed decimal, written into `buffer` (no allocation).
std::u16string_view FormatDecimal(int32_t value, char16_t (&buffer)[12]) {
  int64_t magnitude = value;
  const bool negative = magnitude < 0;
  if (negative) magnitude = -magnitude;
  size_t pos = sizeof buffer / sizeof buffer[0];
  do {
    buffer[--pos] = static_cast<char16_t>(u'0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) buffer[--pos] = u'-';
  return std::u16string_view(buffer + pos, sizeof buffer / sizeof buffer[0] - pos);
}

// The display value of one integer field with its log lines. The returned
// view points into `record` or into the writer and stays valid until the next
// call. `upperName` is already upper case.
class DisplayValueWriter {
 public:
  std::u16string_view Get(const AlertTemplates* record, std::u16string_view upperName,
                          int32_t value) {
    LogFormat(kLogInformation, u"getting display value for %s, %d", upperName, value);
    std::u16string_view result;
    if (record != nullptr) {
      LogMessage(kLogInformation, u"Settings ok");
      // An empty map needs no key (and so no allocation).
      if (!record->displayValues.empty()) {
        key_.assign(upperName);
        const auto found = record->displayValues.find(key_);
        if (found != record->displayValues.end() && value >= 0 &&
            static_cast<size_t>(value) < found->second.size()) {
          LogMessage(kLogInformation, u"Getting display value");
          result = found->second[static_cast<size_t>(value)];
        }
      }
    }
    if (result.empty()) result = FormatDecimal(value, digits_);
    return result;
  }

  // Get under the catch-all of a display-value lookup: a failure is logged and
  // gives the empty text.
  std::u16string_view GetOrEmpty(const AlertTemplates* record, std::u16string_view upperName,
                                 int32_t value) {
    try {
      return Get(record, upperName, value);
    } catch (...) {
      LogMessage(kLogError, u"Unexpected exception on GetFieldDisplayValue");
      return {};
    }
  }

 private:
  std::u16string key_;  // the map's key type; kept to reuse its storage
  char16_t digits_[12];
};

// Whether `name` upper-cased is `candidate`, without making the upper-cased
// name (no allocation).
bool UpperEquals(std::u16string_view name, std::u16string_view candidate) {
  if (name.size() != candidate.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (ToUpperUnit(name[i]) != candidate[i]) return false;
  }
  return true;
}

// The first column from index 2 whose upper-cased name is `candidate`, or -1.
int32_t FindColumn(EventRowset& rowset, std::u16string_view candidate) {
  if (candidate.empty()) return -1;
  for (int32_t i = 2; i < rowset.GetColumnCount(); ++i) {
    const char16_t* name = rowset.GetColumnName(i);
    if (name != nullptr && UpperEquals(name, candidate)) return i;
  }
  return -1;
}

// The columns that placeholders named, per thread, by the layout of the row
// and the placeholder's text: the templates name the same few columns of the
// rows of one layout again and again, and rows of one layout have the same
// columns (EventRow::GetLayoutId). Direct-mapped; a name longer than an
// entry holds is looked up every time. Trivially destructible, so that a
// thread's end has nothing to destroy.
struct ColumnMemo {
  static constexpr size_t kEntries = 64;
  static constexpr size_t kNameCapacity = 30;
  struct Entry {
    uint64_t layout;
    int32_t column;
    uint16_t length;  // 0: an empty entry (an empty name is never looked up)
    char16_t name[kNameCapacity];
  };
  Entry entries[kEntries];
};
thread_local ColumnMemo columnMemo;

int32_t ColumnOf(EventRowset& rowset, uint64_t layout, std::u16string_view name) {
  if (name.empty() || name.size() > ColumnMemo::kNameCapacity) return FindColumn(rowset, name);
  uint64_t hash = layout * 0x9E3779B97F4A7C15ull;
  for (const char16_t c : name) hash = (hash ^ c) * 0x100000001B3ull;
  ColumnMemo::Entry& entry = columnMemo.entries[(hash >> 32) % ColumnMemo::kEntries];
  if (entry.length == name.size() && entry.layout == layout && std::equal(name.begin(), name.end(), entry.name)) {
    return entry.column;
  }
  const int32_t column = FindColumn(rowset, name);
  entry.layout = layout;
  entry.column = column;
  entry.length = static_cast<uint16_t>(name.size());
  std::copy(name.begin(), name.end(), entry.name);
  return column;
}

// Appends the text of field `column` of `row` (named `upperName`) to `out`.
// Raises when the field cannot be read or its date-time converted.
void AppendField(std::u16string& out, const AlertTemplates* record, EventRow& row, int32_t column,
                 std::u16string_view upperName, DisplayValueWriter& displayValues) {
  const int32_t type = row.GetFieldType(column);
  if (type == FieldTypeInteger) {
    out.append(displayValues.GetOrEmpty(record, upperName, row.GetFieldInteger(column)));
  } else if (type == FieldTypeDateTime) {
    const EventTimestamp stamp = row.GetFieldTimestamp(column);
    const int64_t time =
        MakeLocalTime(stamp.year, stamp.month, stamp.day, stamp.hour, stamp.minute, stamp.second);
    const bool isDate = upperName.find(u"DATE") != std::u16string_view::npos;
    out.append(FormatLocalTime(time, isDate ? kDatePattern : kTimePattern));
  } else if (type == FieldTypeText) {
    // The whole text, also when it holds U+0000 (which the alert XML then
    // writes as U+FFFD instead of losing the rest of the field).
    const char16_t* value = row.GetFieldText(column);
    if (value != nullptr) {
      const int32_t length = row.GetFieldTextLength(column);
      out.append(length >= 0 ? std::u16string_view(value, static_cast<size_t>(length))
                             : std::u16string_view(value));
    }
  } else {
    LogMessage(kLogWarning, u"Unsupported field type");
    std::u16string placeholder = u"%";
    placeholder.append(upperName);
    placeholder.push_back(u'%');
    LogMessage(kLogWarning, placeholder);
  }
}

}  // namespace

std::u16string GetFieldDisplayValue(const AlertTemplates* record, std::u16string_view name,
                                    int32_t value) {
  try {
    std::u16string upperName;
    upperName.reserve(name.size());
    AppendUpper(upperName, name);
    DisplayValueWriter writer;
    return std::u16string(writer.Get(record, upperName, value));
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception on GetFieldDisplayValue");
    return {};
  }
}

bool StoreDisplayValue(AlertTemplates& record, std::u16string_view name, int32_t value, std::u16string_view text) {
  // The name is registered even for a value out of range, as it always was.
  std::vector<std::u16string>& values = record.displayValues[UpperCased(name)];
  if (value < 0 || value > kMaxDisplayValueIndex) return false;
  const auto at = static_cast<size_t>(value);
  if (at >= values.size()) values.resize(at + 1);
  values[at].assign(text);
  return true;
}

std::u16string ExpandTemplate(const AlertTemplates* record, std::u16string text, EventRow* row,
                              EventRowset* rowset, std::span<const TemplateExtra> extras) {
  LogFormat(kLogInformation, u"Processing input string - %s", std::u16string_view(text));
  if (row == nullptr || rowset == nullptr) {
    LogMessage(kLogError, u"Row or rowset is null ... failing");
    return text;
  }
  // One pass over the template: a placeholder is a name between two percent
  // signs that names a column; the texts put in are never read again, so a
  // field holding "%USER%" stays as it is. A percent sign that opens no
  // placeholder is kept, and the scan goes on right after it.
  const std::u16string_view source = text;
  std::u16string out;
  size_t done = 0;  // source[0, done) is in `out`
  try {
    DisplayValueWriter displayValues;
    std::optional<uint64_t> layout;  // the row's, read at the first placeholder
    size_t open = source.find(u'%');
    while (open != std::u16string_view::npos) {
      const size_t close = source.find(u'%', open + 1);
      if (close == std::u16string_view::npos) break;
      const std::u16string_view name = source.substr(open + 1, close - open - 1);
      if (!layout) layout = row->GetLayoutId();
      const int32_t column = ColumnOf(*rowset, *layout, name);
      const TemplateExtra* extra = nullptr;
      if (column < 0) {
        for (const TemplateExtra& candidate : extras) {
          if (candidate.name == name) extra = &candidate;
        }
        if (extra == nullptr) {
          open = close;
          continue;
        }
      }
      if (out.empty()) out.reserve(source.size() + 64);
      const size_t mark = out.size();
      out.append(source, done, open - done);
      try {
        if (extra != nullptr) {
          out.append(extra->value);
        } else {
          AppendField(out, record, *row, column, name, displayValues);
        }
      } catch (...) {
        out.resize(mark);
        throw;
      }
      done = close + 1;
      open = source.find(u'%', done);
    }
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception when processing string");
  }
  if (done == 0) return text;
  try {
    out.append(source, done, std::u16string_view::npos);
    return out;
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception when processing string");
    return text;
  }
}

std::u16string FormatLocalTime(int64_t time, const char16_t* pattern) {
  if (pattern == nullptr) return {};
  std::tm local{};
  if (!platform::LocalTime64(time, local)) return {};
  if (pattern == kTimePattern) {
    // What the runtime writes for this pattern, in every locale.
    const int parts[3] = {local.tm_hour, local.tm_min, local.tm_sec};
    std::u16string text(8, u':');
    for (size_t i = 0; i < 3; ++i) {
      text[3 * i] = static_cast<char16_t>(u'0' + parts[i] / 10);
      text[3 * i + 1] = static_cast<char16_t>(u'0' + parts[i] % 10);
    }
    return text;
  }
  try {
    return platform::FormatTime(local, pattern, kFormatBufferSize);
  } catch (...) {
    return {};
  }
}

}  // namespace lp
