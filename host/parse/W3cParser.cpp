/*
 * Turns the lines of a W3C extended log into records, by the column names that the log states in
 * its own # lines. ReadDirective keeps the columns and the date in `state`; for an entry, Parse
 * cuts the line with SplitValues, hands value i to slot i through ReadValue, and lets SetTimestamp
 * choose the event time last. Lines must therefore come in file order, with Reset before an
 * unrelated log. Texts of a record are views into the line or into its `unquoted` buffer, so both
 * must stay unchanged while the record is read.
 */
#include "parse/W3cParser.h"

#include <climits>

#include "logicprocessor/common/Ascii.h"

namespace lp::host {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && (IsSpace(text[b]) || text[b] == '\r')) ++b;
  while (e > b && (IsSpace(text[e - 1]) || text[e - 1] == '\r')) --e;
  return text.substr(b, e - b);
}

// A count that does not fit is clamped: "more than 2 GB" still compares
// right. Text that is not all digits is no number, however long.
int32_t ParseCount(std::string_view text) {
  // An empty value, which is what SplitValues makes of a bare "-", gives -1, the same as a column
  // the log does not have.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return -1;
  int64_t value = 0;
  for (char c : text) {
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return INT32_MAX;  // stops before int64_t could overflow
  }
  return static_cast<int32_t>(value);
}

// Win32 status codes are unsigned 32-bit (0x80090302 is written 2148074242):
// kept bit for bit, as Windows reads them into a signed int.
int32_t ParseStatusCode(std::string_view text) {
  // Ten digits are enough for 4294967295, and ten nines still fit uint64_t, so the range test
  // after the loop sees the true value.
  if (text.empty() || text.size() > 10) return -1;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return -1;
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

}  // namespace

W3cParser::W3cParser(LocalClock& clock_) : clock(clock_) {}

void W3cParser::Reset() { state = Directives{}; }

void W3cParser::ReadDirective(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view name = Trim(line.substr(1, colon - 1));
  std::string_view value = Trim(line.substr(colon + 1));
  if (lp::text::AsciiEqualsIgnoringCase(name, "Fields")) {
    // A later #Fields line replaces the columns whole. Names and slots must stay parallel, since
    // ReadValue finds the name of an Extra column by its slot's position. The date of an earlier
    // directive is kept.
    state.fieldNames.clear();
    state.slots.clear();
    size_t pos = 0;
    while (pos < value.size()) {
      while (pos < value.size() && IsSpace(value[pos])) ++pos;
      size_t start = pos;
      while (pos < value.size() && !IsSpace(value[pos])) ++pos;
      if (pos > start) state.fieldNames.emplace_back(value.substr(start, pos - start));
    }
    // Found in a pass of its own, so that the choice for cs-uri below does not depend on the order
    // of the columns.
    bool hasStemOrQuery = false;
    for (const std::string& f : state.fieldNames) {
      std::string l = lp::text::AsciiLower(f);
      if (l == "cs-uri-stem" || l == "cs-uri-query") hasStemOrQuery = true;
    }
    struct Known {
      const char* name;
      SlotKind kind;
      int index;
    };
    // Names are in lower case because they are compared with a lowered copy. Where two spellings
    // share an index (referer and referrer), a log with both keeps the value of the later column.
    static constexpr Known kKnown[] = {
        {"date", SlotKind::Date, 0},
        {"time", SlotKind::Time, 0},
        {"date-local", SlotKind::DateLocal, 0},
        {"time-local", SlotKind::TimeLocal, 0},
        {"s-sitename", SlotKind::Text, static_cast<int>(W3cText::SiteName)},
        {"s-computername", SlotKind::Text, static_cast<int>(W3cText::ComputerName)},
        {"s-ip", SlotKind::Text, static_cast<int>(W3cText::ServerIp)},
        {"cs-method", SlotKind::Text, static_cast<int>(W3cText::Method)},
        {"cs-uri-stem", SlotKind::Text, static_cast<int>(W3cText::UriStem)},
        {"cs-uri-query", SlotKind::Text, static_cast<int>(W3cText::UriQuery)},
        {"cs-username", SlotKind::Text, static_cast<int>(W3cText::UserName)},
        {"c-ip", SlotKind::Text, static_cast<int>(W3cText::ClientIp)},
        {"cs-version", SlotKind::Text, static_cast<int>(W3cText::Version)},
        {"cs(user-agent)", SlotKind::Text, static_cast<int>(W3cText::UserAgent)},
        {"cs(cookie)", SlotKind::Text, static_cast<int>(W3cText::Cookie)},
        {"cs(referer)", SlotKind::Text, static_cast<int>(W3cText::Referer)},
        {"cs(referrer)", SlotKind::Text, static_cast<int>(W3cText::Referer)},
        {"cs-host", SlotKind::Text, static_cast<int>(W3cText::Host)},
        {"cs(host)", SlotKind::Text, static_cast<int>(W3cText::Host)},
        {"s-port", SlotKind::Integer, static_cast<int>(W3cInteger::ServerPort)},
        {"sc-status", SlotKind::Integer, static_cast<int>(W3cInteger::Status)},
        {"sc-substatus", SlotKind::Integer, static_cast<int>(W3cInteger::SubStatus)},
        {"sc-win32-status", SlotKind::Integer, static_cast<int>(W3cInteger::Win32Status)},
        {"sc-bytes", SlotKind::Integer, static_cast<int>(W3cInteger::ScBytes)},
        {"cs-bytes", SlotKind::Integer, static_cast<int>(W3cInteger::CsBytes)},
        {"time-taken", SlotKind::Integer, static_cast<int>(W3cInteger::TimeTaken)},
    };
    for (const std::string& f : state.fieldNames) {
      std::string l = lp::text::AsciiLower(f);
      Slot slot{SlotKind::Extra, 0};
      for (const Known& k : kKnown) {
        if (l == k.name) {
          slot = Slot{k.kind, k.index};
          break;
        }
      }
      // cs-uri is split into stem and query only when the log has neither column; otherwise it
      // stays an Extra, so it cannot overwrite them.
      if (l == "cs-uri" && !hasStemOrQuery) slot = Slot{SlotKind::Uri, 0};
      state.slots.push_back(slot);
    }
  } else if (lp::text::AsciiEqualsIgnoringCase(name, "Date") ||
             (lp::text::AsciiEqualsIgnoringCase(name, "Start-Date") && !state.hasDate)) {
    // #Date replaces the stored date each time, #Start-Date only fills it while there is none. A
    // date that cannot be read leaves the stored one in place.
    EventTimestamp stamp{};
    size_t dateLength = ParseDate(value, stamp);
    if (dateLength == 0) return;
    std::string_view rest = value.substr(dateLength);
    size_t skip = 0;
    while (skip < rest.size() && IsSpace(rest[skip])) ++skip;
    // The time is optional and must be set off by a space; without a readable one the stamp keeps
    // 00:00:00.
    if (skip > 0 || rest.empty()) ParseTimeOfDay(rest.substr(skip), stamp);
    state.date = stamp;
    state.hasDate = true;
  }
}

// Runs of spaces count as one separator, so a missing value has to be written as "-" to hold its
// place; otherwise the values after it move up and the count no longer matches.
void W3cParser::SplitValues(std::string_view line, std::string& unquoted) {
  values.clear();
  unquoted.clear();
  size_t pos = 0;
  while (true) {
    while (pos < line.size() && (IsSpace(line[pos]) || line[pos] == '\r')) ++pos;
    if (pos >= line.size()) break;
    if (line[pos] == '"') {
      // Never reallocates below (the unquoted text is shorter than the
      // line): views into it stay valid.
      if (unquoted.empty()) unquoted.reserve(line.size());
      size_t start = unquoted.size();
      ++pos;
      while (pos < line.size()) {
        if (line[pos] == '"') {
          // A doubled quote stands for one quote of the text: "a ""b"" c" gives a "b" c. A quote
          // that is never closed takes the rest of the line.
          if (pos + 1 < line.size() && line[pos + 1] == '"') {
            unquoted.push_back('"');
            pos += 2;
            continue;
          }
          ++pos;
          break;
        }
        unquoted.push_back(line[pos++]);
      }
      // Text glued to the closing quote belongs to the same value.
      while (pos < line.size() && !IsSpace(line[pos])) unquoted.push_back(line[pos++]);
      values.emplace_back(unquoted.data() + start, unquoted.size() - start);
    } else {
      size_t start = pos;
      while (pos < line.size() && !IsSpace(line[pos])) ++pos;
      std::string_view v = line.substr(start, pos - start);
      values.push_back(v == "-" ? std::string_view{} : v);
    }
  }
}

// Returns false only for a date or time that cannot be read. A bad number is stored as -1 and
// still returns true, so it does not mark the line as badly parsed.
bool W3cParser::ReadValue(size_t i, std::string_view v, W3cRecord& out, StampParts& stamp) {
  const Slot& slot = state.slots[i];
  switch (slot.kind) {
    case SlotKind::Text:
      out.texts[static_cast<size_t>(slot.index)] = v;
      return true;
    case SlotKind::Integer:
      out.integers[static_cast<size_t>(slot.index)] =
          slot.index == static_cast<int>(W3cInteger::Win32Status) ? ParseStatusCode(v) : ParseCount(v);
      return true;
    case SlotKind::Date:
    case SlotKind::DateLocal: {
      const bool utc = slot.kind == SlotKind::Date;
      // An empty value must leave before the length test: 0 characters consumed of 0 would pass it
      // and mark a date as read.
      if (v.empty()) return true;
      if (ParseDate(v, utc ? stamp.utc : stamp.local) != v.size()) {
        stamp.broken = true;
        return false;
      }
      (utc ? stamp.hasUtcDate : stamp.hasLocalDate) = true;
      return true;
    }
    case SlotKind::Time:
    case SlotKind::TimeLocal: {
      const bool utc = slot.kind == SlotKind::Time;
      if (v.empty()) return true;
      if (ParseTimeOfDay(v, utc ? stamp.utc : stamp.local) != v.size()) {
        stamp.broken = true;
        return false;
      }
      (utc ? stamp.hasUtcTime : stamp.hasLocalTime) = true;
      return true;
    }
    case SlotKind::Uri: {
      size_t q = v.find('?');
      out.texts[static_cast<size_t>(W3cText::UriStem)] = v.substr(0, q);
      if (q != std::string_view::npos) out.texts[static_cast<size_t>(W3cText::UriQuery)] = v.substr(q + 1);
      return true;
    }
    case SlotKind::Extra:
      if (!out.extra.empty()) out.extra.push_back('\t');
      out.extra.append(state.fieldNames[i]);
      out.extra.push_back('=');
      out.extra.append(v);
      return true;
  }
  return true;
}

void W3cParser::SetTimestamp(StampParts stamp, W3cRecord& out) const {
  // One unreadable date or time discards all of the line's own, so that a half-read stamp is not
  // used; only the directive's date is left then.
  if (stamp.broken) stamp.hasUtcDate = stamp.hasUtcTime = stamp.hasLocalDate = stamp.hasLocalTime = false;
  if (stamp.hasLocalDate || stamp.hasLocalTime) {
    // A time without a date borrows the day of the last directive. When there is none either, the
    // record stays without a stamp.
    if (!stamp.hasLocalDate && state.hasDate) {
      stamp.local.year = state.date.year;
      stamp.local.month = state.date.month;
      stamp.local.day = state.date.day;
      stamp.hasLocalDate = true;
    }
    if (stamp.hasLocalDate) {
      out.timestamp = stamp.local;
      out.hasTimestamp = true;
    }
  } else if (stamp.hasUtcDate || stamp.hasUtcTime) {
    if (!stamp.hasUtcDate && state.hasDate) {
      stamp.utc.year = state.date.year;
      stamp.utc.month = state.date.month;
      stamp.utc.day = state.date.day;
      stamp.hasUtcDate = true;
    }
    if (stamp.hasUtcDate) {
      // Converted only once the day is in place, as the shift can cross midnight: 23:30 UTC at
      // +02:00 is 01:30 of the next day.
      out.timestamp = clock.UtcToLocal(stamp.utc);
      out.hasTimestamp = true;
    }
  } else if (state.hasDate) {
    out.timestamp = clock.UtcToLocal(state.date);
    out.hasTimestamp = true;
  }
}

W3cParser::LineKind W3cParser::KindOf(std::string_view line) {
  const std::string_view trimmed = Trim(line);
  if (trimmed.empty()) return LineKind::Blank;
  return trimmed[0] == '#' ? LineKind::Directive : LineKind::Entry;
}

W3cParser::LineKind W3cParser::Parse(std::string_view line, W3cRecord& out) {
  std::string_view trimmed = Trim(line);
  if (trimmed.empty()) return LineKind::Blank;
  if (trimmed[0] == '#') {
    ReadDirective(trimmed);
    return LineKind::Directive;
  }

  // A record may be reused from line to line, so what the last entry left is cleared here. Blank
  // lines and directives have returned above and leave it untouched.
  out.parsed = false;
  out.hasTimestamp = false;
  out.timestamp = EventTimestamp{};
  out.texts.fill(std::string_view{});
  out.integers.fill(-1);
  out.extra.clear();
  out.line = line;

  SplitValues(line, out.unquoted);
  const std::vector<Slot>& slots = state.slots;
  // Before any #Fields line there are no slots: the loop below does not run, and the entry gets at
  // most the directive's date and is not marked as parsed.
  const bool aligned = !slots.empty() && values.size() == slots.size();
  bool good = aligned;
  const size_t n = values.size() < slots.size() ? values.size() : slots.size();
  StampParts stamp;
  for (size_t i = 0; i < n; ++i) {
    // Values that do not line up with the names fill only the event time:
    // anything else could land in the wrong column (a method as the computer).
    const SlotKind kind = slots[i].kind;
    const bool isTime = kind == SlotKind::Date || kind == SlotKind::Time || kind == SlotKind::DateLocal ||
                        kind == SlotKind::TimeLocal;
    if (!aligned && !isTime) continue;
    if (!ReadValue(i, values[i], out, stamp)) good = false;
  }
  // Waits for the end of the loop because date and time may sit in any columns, in either order.
  SetTimestamp(stamp, out);
  out.parsed = good;
  return LineKind::Entry;
}

}  // namespace lp::host
