/*
 * Defines the archive's tables and converts names, date-times and column lists between their
 * in-memory and text forms. Each table is built once and handed out by reference, so its address
 * can be kept. Names pass through IsValidIdentifier, directly or by way of ToIdentifier and
 * ParseColumnList, before they count as usable in SQL. The formatting and parsing functions come
 * in pairs and must change together, since one reads what the other writes. Nothing here keeps
 * state between calls apart from the constant tables.
 */
#include "store/Schema.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "logicprocessor/common/Utf.h"
#include "logicprocessor/rowset/Columns.h"

namespace lp::store {
namespace {

constexpr int32_t T = FieldTypeText;
constexpr int32_t I = FieldTypeInteger;
constexpr int32_t D = FieldTypeDateTime;

// The archive's tables have the columns of the host's rows, in their order.
std::vector<ColumnDef> RowColumns(const std::vector<lp::rowset::Column>& columns) {
  std::vector<ColumnDef> out;
  out.reserve(columns.size());
  for (const lp::rowset::Column& column : columns) {
    out.push_back({lp::text::ToUtf8(column.name), static_cast<int32_t>(column.type)});
  }
  return out;
}

}  // namespace

const TableDef& SyslogMessagesTable() {
  // A function-local static is built on the first call, safely even when several threads come at
  // once, and lives until the program ends.
  static const TableDef table{"SYSLOG_MESSAGES", RowColumns(lp::rowset::SyslogColumns()),
                              {"RECEIVED_AT", "SOURCE_COMPUTER", "RULE_NAME"}, "RECEIVED_AT", "FIRED", "MESSAGE"};
  return table;
}

const TableDef& W3celfEntriesTable() {
  static const TableDef table{"W3CELF_ENTRIES", RowColumns(lp::rowset::W3cColumns()),
                              {"RECEIVED_AT", "SOURCE_COMPUTER", "RULE_NAME"}, "RECEIVED_AT", "FIRED", "MESSAGE"};
  return table;
}

const TableDef& MonitorDataTable() {
  static const TableDef table{
      "MONITOR_DATA",
      {{"ROWS_COUNT", I}, {"ARCHIVED_LEVEL4", I}, {"ARCHIVED_LEVEL3", I},
       {"ARCHIVED_LEVEL2", I}, {"ARCHIVED_LEVEL1", I}, {"ARCHIVED_OTHER_LEVEL", I},
       {"ARCHIVED_LEVEL5", I}, {"KIND", T}, {"COMPUTER", T}, {"RESERVED1", I},
       {"RESERVED2", I}, {"REPORTED_AT", D}, {"RESERVED3", I}, {"VERSION", I}},
      {"REPORTED_AT", "COMPUTER"},
      "", "", ""};  // reports come in the engine's order, not in time order
  return table;
}

const TableDef& SyslogTotalsTable() {
  static const TableDef table{
      "SYSLOG_TOTALS",
      {{"REPORTED_AT", D}, {"COMPUTER", T}, {"RECEIVED", I}, {"ARCHIVED", I}, {"DISCARDED", I}},
      {"REPORTED_AT", "COMPUTER"},
      "", "", ""};
  return table;
}

const TableDef* ArchiveTableForQuery(std::u16string_view query) {
  // The comparison is exact, so other case, spacing or a trailing semicolon gives null.
  if (query == u"SELECT TOP 1 * FROM SYSLOG_MESSAGES") return &SyslogMessagesTable();
  if (query == u"SELECT TOP 1 * FROM W3CELF_ENTRIES") return &W3celfEntriesTable();
  return nullptr;
}

bool IsValidIdentifier(std::string_view name) {
  // Testing for an empty name first also makes the read of name[0] below valid.
  if (name.empty() || name.size() > kMaxIdentifierLength) return false;
  if (name[0] >= '0' && name[0] <= '9') return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool ToIdentifier(std::u16string_view name, std::string& out) {
  out.clear();
  for (char16_t c : name) {
    // This must come before the cast: U+0141 cut to one byte would be 0x41, an "A", and would pass
    // as a valid name.
    if (c > 0x7F) return false;
    out.push_back(static_cast<char>(c));
  }
  return IsValidIdentifier(out);
}

bool IsFieldType(int32_t type) { return type == T || type == I || type == D; }

namespace {

// Writes `value` with at least `width` digits (zeros in front) and returns the end.
char* PutNumber(char* out, uint32_t value, int width) {
  // Ten digits hold the largest uint32_t, 4294967295. They are collected last digit first and
  // written out backwards; the do-while gives 0 its one digit.
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = n; i < width; ++i) *out++ = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

// "00" to "99", two characters a number.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    // The number 47 has its "4" at index 94 and its "7" at 95.
    pairs[static_cast<size_t>(2 * i)] = static_cast<char>('0' + i / 10);
    pairs[static_cast<size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// `value` must be below 100, as nothing checks it here; 99 reads the last pair, at 198. No
// terminating zero is written.
void PutPair(char* out, uint32_t value) { std::memcpy(out, &kDigitPairs[2 * value], 2); }

}  // namespace

size_t FormatTimestamp(const EventTimestamp& v, char* out) {
  // As "%04d-%02u-%02u %02u:%02u:%02u.%09u" would, without printf's cost on
  // every stored row: a time whose fields all fit their widths (any real
  // time) in fixed places two digits at a time, any other field by field.
  if (v.year >= 0 && v.year <= 9999 && v.month < 100 && v.day < 100 && v.hour < 100 && v.minute < 100 &&
      v.second < 100 && v.fraction < 1000000000u) {
    const auto year = static_cast<uint32_t>(v.year);
    PutPair(out, year / 100);
    PutPair(out + 2, year % 100);
    out[4] = '-';
    PutPair(out + 5, v.month);
    out[7] = '-';
    PutPair(out + 8, v.day);
    out[10] = ' ';
    PutPair(out + 11, v.hour);
    out[13] = ':';
    PutPair(out + 14, v.minute);
    out[16] = ':';
    PutPair(out + 17, v.second);
    out[19] = '.';
    // The nine digits go out as four pairs and a single one: 123456789 gives 12, 34, 56, 78 and
    // then 9.
    const uint32_t f = v.fraction;
    PutPair(out + 20, f / 10000000);
    PutPair(out + 22, f / 100000 % 100);
    PutPair(out + 24, f / 1000 % 100);
    PutPair(out + 26, f / 10 % 100);
    out[28] = static_cast<char>('0' + f % 10);
    out[29] = '\0';
    return 29;
  }
  char* p = out;
  int32_t year = v.year;
  if (year < 0) {
    *p++ = '-';
    // The sign counts towards the four places, as it does with "%04d", so the year -5 becomes
    // "-005".
    p = PutNumber(p, static_cast<uint32_t>(-year), 3);
  } else {
    p = PutNumber(p, static_cast<uint32_t>(year), 4);
  }
  *p++ = '-';
  p = PutNumber(p, v.month, 2);
  *p++ = '-';
  p = PutNumber(p, v.day, 2);
  *p++ = ' ';
  p = PutNumber(p, v.hour, 2);
  *p++ = ':';
  p = PutNumber(p, v.minute, 2);
  *p++ = ':';
  p = PutNumber(p, v.second, 2);
  *p++ = '.';
  p = PutNumber(p, v.fraction, 9);
  *p = '\0';
  return static_cast<size_t>(p - out);
}

// Widths and calendar ranges are not checked, because FormatTimestamp writes out-of-range fields
// as they are and they must come back unchanged. On failure `v` may already hold the fields read
// so far.
bool ParseTimestamp(std::string_view text, EventTimestamp& v) {
  // Each field up to its separator; the widths vary only for out-of-range values.
  const char* p = text.data();
  const char* end = p + text.size();
  auto field = [&](auto& target, char separator) {
    long long value = 0;
    auto [next, ec] = std::from_chars(p, end, value);
    if (ec != std::errc() || next == p) return false;
    using Target = std::remove_reference_t<decltype(target)>;
    target = static_cast<Target>(value);
    // Converting back shows whether the value fitted: in a 16-bit unsigned field 70000 would
    // become 4464, and a negative number would turn positive, so both are refused.
    if (static_cast<long long>(target) != value) return false;
    p = next;
    if (separator != 0) {
      if (p == end || *p != separator) return false;
      ++p;
    }
    return true;
  };
  // The fields share `p`, so they must be read in this order, which && guarantees; the final test
  // refuses any text after the fraction.
  return field(v.year, '-') && field(v.month, '-') && field(v.day, ' ') && field(v.hour, ':') &&
         field(v.minute, ':') && field(v.second, '.') && field(v.fraction, 0) && p == end;
}

// Nothing is escaped: names that pass IsValidIdentifier contain neither a comma nor a colon.
std::string FormatColumnList(const std::vector<ColumnDef>& columns) {
  std::string out;
  for (const ColumnDef& c : columns) {
    if (!out.empty()) out.push_back(',');
    out += c.name;
    out.push_back(':');
    out += std::to_string(c.type);
  }
  return out;
}

bool ParseColumnList(std::string_view text, std::vector<ColumnDef>& columns) {
  columns.clear();
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    size_t colon = item.find(':');
    if (colon == std::string_view::npos) return false;
    ColumnDef c{std::string(item.substr(0, colon)), 0};
    std::string_view type = item.substr(colon + 1);
    auto [next, ec] = std::from_chars(type.data(), type.data() + type.size(), c.type);
    // The number must fill the rest of the item, so "NAME:6x" is refused although from_chars reads
    // the 6.
    if (ec != std::errc() || next != type.data() + type.size()) return false;
    if (!IsValidIdentifier(c.name) || !IsFieldType(c.type)) return false;
    columns.push_back(std::move(c));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  // An empty text gives false, since a batch without columns is no list. After any failure
  // `columns` may hold the items read before it.
  return !columns.empty();
}

}  // namespace lp::store
