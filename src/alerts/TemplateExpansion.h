// Alert templates filled with the fields of an event row.
//
// A placeholder is a column name in upper case between two percent signs
// ("%HOST_NAME%"), found in one pass over the template. Columns 0 and 1 are
// never substituted; integer fields are
// written through the display values of the templates record, date-time
// fields as a date (columns whose name holds "DATE") or a time of day, text
// fields as they are.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logicprocessor/EventRowset.h"
#include "processor/AlertTemplates.h"

namespace lp {

// The display text registered for `value` under the upper-cased `name` in
// `record` (which may be null); the value in signed decimal when there is no
// record, no texts for the name, no entry at that position or an empty entry.
// SetDisplayValue registers texts under the upper-cased name (UpperCased), so
// a name fed in any case is found. Never raises: a failure is logged and gives the empty text.
std::u16string GetFieldDisplayValue(const AlertTemplates* record, std::u16string_view name,
                                    int32_t value);

// Registers `text` as the display text of `value` under `name` upper-cased,
// as GetFieldDisplayValue and ExpandTemplate look it up. `value` must be from
// 0 to kMaxDisplayValueIndex (false, nothing stored, otherwise). Display
// values are indexed by the value of a coded field (a facility, a severity,
// an alert level, an HTTP or Windows status); larger indexes are refused: the
// array would be made of empty entries up to the index, and an index near
// 2^31 would ask for gigabytes.
inline constexpr int32_t kMaxDisplayValueIndex = 65535;
bool StoreDisplayValue(AlertTemplates& record, std::u16string_view name, int32_t value, std::u16string_view text);

// `text` upper-cased as placeholders and display-value names are: by the
// process's locale, one code unit for one (surrogates and mappings that would
// leave the basic plane stay as they are).
std::u16string UpperCased(std::u16string_view text);

// `text` with every placeholder replaced by that row's field, in one pass
// over `text`: a placeholder is an upper-cased column name from index 2 on
// between two percent signs (the first such column when two share it), and
// what a field puts in is never scanned again, so event text cannot bring in
// placeholders of its own. Text between percent signs that names no column
// stays as written. A column of an unsupported type removes its placeholder
// (and is logged). Only the fields the template names are read. Null `row`
// or `rowset` gives `text` unchanged. Never raises: on a failure (a date-time
// field that cannot be converted, a field that cannot be read) the failure is
// logged and the placeholders from the failing one on stay as written.
//
// `extras`, when given, are placeholders of values that are not fields of
// the row (the firing's %SUPPRESSED%), used for names no column has.
struct TemplateExtra {
  std::u16string_view name;
  std::u16string_view value;
};
std::u16string ExpandTemplate(const AlertTemplates* record, std::u16string text, EventRow* row,
                              EventRowset* rowset, std::span<const TemplateExtra> extras = {});

// `time` in local time formatted with the wide strftime `pattern` into at most
// 127 characters; the empty text for a null pattern, a time that cannot be
// converted or a result that does not fit. Day and month names follow the
// process's locale.
std::u16string FormatLocalTime(int64_t time, const char16_t* pattern);

// The patterns of a date and of a time of day in expanded templates.
inline constexpr const char16_t* kDatePattern = u"%A, %B %d, %Y";
inline constexpr const char16_t* kTimePattern = u"%H:%M:%S";

}  // namespace lp
