#include "alerts/TemplateExpansion.h"

#include <algorithm>
#include <cwctype>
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
    LogFormat(2, u"getting display value for %s, %d", upperName, value);
    std::u16string_view result;
    if (record != nullptr) {
      LogMessage(2, u"Settings ok");
      // An empty map needs no key (and so no allocation).
      if (!record->displayValues.empty()) {
        key_.assign(upperName);
        const auto found = record->displayValues.find(key_);
        if (found != record->displayValues.end() && value >= 0 &&
            static_cast<size_t>(value) < found->second.size()) {
          LogMessage(2, u"Getting display value");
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
      LogMessage(0, u"Unexpected exception on GetFieldDisplayValue");
      return {};
    }
  }

 private:
  std::u16string key_;  // the map's key type; kept to reuse its storage
  char16_t digits_[12];
};

// Replaces every occurrence of `placeholder` in `text`, left to right and not
// overlapping, starting with the one at `first`. The inserted text is not
// scanned again. `scratch` lends its storage; `text` changes only when the
// whole replacement is made.
void ReplaceAll(std::u16string& text, size_t first, std::u16string_view placeholder,
                std::u16string_view value, std::u16string& scratch) {
  scratch.clear();
  size_t from = 0;
  for (size_t at = first; at != std::u16string::npos; at = text.find(placeholder, from)) {
    scratch.append(text, from, at - from);
    scratch.append(value);
    from = at + placeholder.size();
  }
  scratch.append(text, from, std::u16string::npos);
  text.swap(scratch);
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
    LogMessage(0, u"Unexpected exception on GetFieldDisplayValue");
    return {};
  }
}

std::u16string ExpandTemplate(const AlertTemplates* record, std::u16string text, EventRow* row,
                              EventRowset* rowset) {
  try {
    LogFormat(2, u"Processing input string - %s", std::u16string_view(text));
    if (row == nullptr || rowset == nullptr) {
      LogMessage(0, u"Row or rowset is null ... failing");
      return text;
    }
    LogMessage(2, u"For each collumn");

    // A text without '%' holds no placeholder: the fields are still read (a
    // field that cannot be read or converted ends the expansion all the same)
    // and logged, but no date is formatted and nothing is searched. The
    // scratch texts keep their storage from column to column.
    bool mayHoldPlaceholder = text.find(u'%') != std::u16string::npos;
    std::u16string placeholder;
    std::u16string scratch;
    DisplayValueWriter displayValues;

    for (int32_t i = 2; i < rowset->GetColumnCount(); ++i) {
      const char16_t* rawName = rowset->GetColumnName(i);
      const std::u16string_view name = rawName != nullptr ? rawName : u"";
      const int32_t type = row->GetFieldType(i);
      const bool supported =
          type == FieldTypeInteger || type == FieldTypeDateTime || type == FieldTypeText;

      // Integer fields and unsupported ones log their (upper-cased) name.
      const bool needPlaceholder = mayHoldPlaceholder || type == FieldTypeInteger || !supported;
      size_t first = std::u16string::npos;
      if (needPlaceholder) {
        if (placeholder.capacity() < name.size() + 2) {
          placeholder.reserve(std::max<size_t>(name.size() + 2, 64));
        }
        placeholder.clear();
        placeholder.push_back(u'%');
        AppendUpper(placeholder, name);
        placeholder.push_back(u'%');
        if (mayHoldPlaceholder) first = text.find(placeholder);
      }
      const bool present = first != std::u16string::npos;

      std::u16string_view fieldText;
      std::u16string formatted;
      if (type == FieldTypeInteger) {
        const int32_t value = row->GetFieldInteger(i);
        const std::u16string_view upperName =
            std::u16string_view(placeholder).substr(1, placeholder.size() - 2);
        fieldText = displayValues.GetOrEmpty(record, upperName, value);
      } else if (type == FieldTypeDateTime) {
        const EventTimestamp stamp = row->GetFieldTimestamp(i);
        const int64_t time = MakeLocalTime(stamp.year, stamp.month, stamp.day, stamp.hour,
                                           stamp.minute, stamp.second);
        if (present) {
          const bool isDate = placeholder.find(u"DATE") != std::u16string::npos;
          formatted = FormatLocalTime(time, isDate ? kDatePattern : kTimePattern);
          fieldText = formatted;
        }
      } else if (type == FieldTypeText) {
        // The whole text, also when it holds U+0000 (which the alert XML
        // then writes as U+FFFD instead of losing the rest of the field).
        const char16_t* value = row->GetFieldText(i);
        if (value != nullptr) {
          const int32_t length = present ? row->GetFieldTextLength(i) : -1;
          fieldText = length >= 0 ? std::u16string_view(value, static_cast<size_t>(length))
                                  : std::u16string_view(value);
        }
      } else {
        LogMessage(1, u"Unsupported field type");
        LogMessage(1, std::u16string_view(placeholder));
      }

      if (present) {
        ReplaceAll(text, first, placeholder, fieldText, scratch);
        // Field texts may bring percent signs for the later columns.
        mayHoldPlaceholder = text.find(u'%') != std::u16string::npos;
      }
    }
  } catch (...) {
    LogMessage(0, u"Unexpected exception when processing string");
  }
  return text;
}

std::u16string FormatLocalTime(int64_t time, const char16_t* pattern) {
  if (pattern == nullptr) return {};
  std::tm local{};
  if (!platform::LocalTime64(time, local)) return {};
  try {
    return platform::FormatTime(local, pattern, kFormatBufferSize);
  } catch (...) {
    return {};
  }
}

}  // namespace lp
