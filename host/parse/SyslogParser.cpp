/*
 * Turns one syslog line into a record by trying the formats from the strictest to the loosest.
 * Parse takes the priority off the front, offers the rest to ParseRfc5424, then to ParseRfc3164,
 * and when both refuse it keeps the whole line as the message. The texts of the record are slices
 * of the line, so the line must outlive it. Stamps are converted with the caller's clock, and the
 * year chosen for a stamp without one is remembered between lines, so a parser carries state from
 * call to call.
 */
#include "parse/SyslogParser.h"

#include <cstring>

namespace lp::host {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view StripBom(std::string_view text) {
  return text.substr(0, 3) == kBom ? text.substr(3) : text;
}

// Splits off the word before the next space; `rest` gets what follows that
// one space.
bool NextWord(std::string_view& rest, std::string_view& word) {
  size_t space = rest.find(' ');
  // A leading space means an empty word, which no header field may be; two spaces in a row
  // therefore fail the header.
  if (space == 0) return false;
  if (space == std::string_view::npos) {
    if (rest.empty()) return false;
    word = rest;
    rest = {};
    return true;
  }
  word = rest.substr(0, space);
  rest = rest.substr(space + 1);
  return true;
}

std::string_view Nil(std::string_view word) { return word == "-" ? std::string_view{} : word; }

std::string_view SkipSpaces(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  return text.substr(i);
}

// SD-NAME and PARAM-NAME: 1 to 32 printable characters except = SP ] ".
size_t SdNameLength(std::string_view text, size_t pos) {
  size_t start = pos;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c <= 32 || c >= 127 || c == '=' || c == ']' || c == '"') break;
    ++pos;
  }
  size_t length = pos - start;
  // A name that is too long gives 0 just as a missing one does, so callers need a single test.
  return length <= 32 ? length : 0;
}

}  // namespace

// Returns how many bytes the structured data takes, 0 when it is malformed. For `[a b="c"] hi` it
// is 9, up to and including the bracket. Elements must touch each other: a bracket after a space
// already belongs to the message.
size_t StructuredDataLength(std::string_view text) {
  if (!text.empty() && text[0] == '-') return (text.size() == 1 || text[1] == ' ') ? 1 : 0;
  size_t pos = 0;
  while (pos < text.size() && text[pos] == '[') {
    ++pos;
    size_t name = SdNameLength(text, pos);
    if (name == 0) return 0;
    pos += name;
    while (pos < text.size() && text[pos] == ' ') {
      ++pos;
      size_t param = SdNameLength(text, pos);
      if (param == 0) return 0;
      pos += param;
      if (pos + 1 >= text.size() || text[pos] != '=' || text[pos + 1] != '"') return 0;
      pos += 2;
      while (pos < text.size() && text[pos] != '"') {
        pos += text[pos] == '\\' ? 2 : 1;  // an escape takes the next character whatever it is
      }
      // An escape at the very end can carry `pos` one past the text, hence the comparison with >=
      // before anything is read there.
      if (pos >= text.size()) return 0;
      ++pos;  // closing quote
    }
    if (pos >= text.size() || text[pos] != ']') return 0;
    ++pos;
  }
  if (pos == 0) return 0;
  if (pos < text.size() && text[pos] != ' ') return 0;
  return pos;
}

SyslogParser::SyslogParser(LocalClock& clock_) : clock(clock_) {}

void SyslogParser::Parse(std::string_view line, SyslogRecord& out) {
  out = SyslogRecord{};
  std::string_view rest = StripBom(line);

  if (!rest.empty() && rest[0] == '<') {
    size_t close = rest.find('>');
    // One to three digits between the brackets, so the number cannot overflow.
    if (close >= 2 && close <= 4 && close != std::string_view::npos) {
      int value = 0;
      bool digits = true;
      for (size_t i = 1; i < close; ++i) {
        if (!IsDigit(rest[i])) {
          digits = false;
          break;
        }
        value = value * 10 + (rest[i] - '0');
      }
      // 191 is 23 * 8 + 7, the highest facility with the lowest severity; 165 gives facility 20
      // and severity 5. A priority that is refused stays in `rest` and leaves both fields at their
      // defaults.
      if (digits && value <= 191) {
        out.facility = value / 8;
        out.severity = value % 8;
        rest = rest.substr(close + 1);
      }
    }
  }

  // Tried first because its version number tells it apart: a line starting "2024-" fails there, as
  // the third digit is followed by a 4 and not by a space, and goes on to the other format.
  if (ParseRfc5424(rest, out)) {
    out.format = SyslogFormat::Rfc5424;
    return;
  }
  if (ParseRfc3164(rest, out)) {
    out.format = SyslogFormat::Rfc3164;
    return;
  }
  // A failed attempt may have left a timestamp behind, so the record is reset and only the
  // priority is carried over. The message is the original line, with its priority and byte order
  // mark.
  const int32_t facility = out.facility;
  const int32_t severity = out.severity;
  out = SyslogRecord{};
  out.facility = facility;
  out.severity = severity;
  out.message = line;
}

bool SyslogParser::ParseRfc5424(std::string_view rest, SyslogRecord& out) {
  // VERSION: a nonzero digit and at most two more, then a space.
  size_t v = 0;
  while (v < rest.size() && v < 3 && IsDigit(rest[v])) ++v;
  if (v == 0 || rest[0] == '0' || v >= rest.size() || rest[v] != ' ') return false;
  rest = rest.substr(v + 1);

  std::string_view stampWord;
  if (!NextWord(rest, stampWord)) return false;
  if (stampWord != "-") {
    size_t consumed = 0;
    // The stamp must use up its whole word; trailing characters refuse the line.
    if (!ParseRfc3339(stampWord, clock, true, out.timestamp, consumed) ||
        consumed != stampWord.size()) {
      return false;
    }
    out.hasTimestamp = true;
  }
  std::string_view host, app, procId, msgId;
  if (!NextWord(rest, host) || !NextWord(rest, app) || !NextWord(rest, procId) ||
      !NextWord(rest, msgId)) {
    return false;
  }
  size_t sdLength = StructuredDataLength(rest);
  if (sdLength == 0) return false;
  // The text fields are set only once the whole header has proved valid.
  out.hostname = Nil(host);
  out.program = Nil(app);
  out.processId = Nil(procId);
  out.messageId = Nil(msgId);
  out.structuredData = Nil(rest.substr(0, sdLength));
  rest = rest.substr(sdLength);
  // StructuredDataLength has checked that this byte is a space. Just one is dropped; further
  // spaces belong to the message.
  if (!rest.empty()) rest = rest.substr(1);  // the space before MSG
  out.message = StripBom(rest);
  return true;
}

// The year of a stamp without one: this year's, unless that puts it more
// than a day after now (then last year's); 29 February belongs to the last
// leap year.
int64_t SyslogParser::YearOfStamp(unsigned month, unsigned day, const EventTimestamp& timeOfDay) {
  const EventTimestamp now = clock.NowToTheSecond();
  YearDecision& last = lastYear;
  // The decision is worked out again only when the date or the current second changes, which saves
  // the calendar arithmetic for bursts of lines.
  if (month != last.month || day != last.day || std::memcmp(&now, &last.now, sizeof now) != 0) {
    last.now = now;
    last.month = month;
    last.day = day;
    last.year = now.year;
    EventTimestamp dayStart{};
    dayStart.year = static_cast<int16_t>(last.year);
    dayStart.month = static_cast<uint16_t>(month);
    // A day this year's month lacks, such as 29 February, is replaced by the 1st so that
    // CivilSeconds gets a real date.
    dayStart.day = static_cast<uint16_t>(day <= DaysInMonth(last.year, month) ? day : 1);
    // The latest second of the stamp's day that is still within a day after now. At noon on 8
    // June, a stamp of 9 June has the limit 43200: 11:00 (39600) is this year's, 13:00 (46800)
    // last year's. For a day long past the limit is large, for one far ahead it is negative.
    last.limit = CivilSeconds(now) + 86400 - CivilSeconds(dayStart);
  }
  // The stamp's seconds since 1970 on this year's date, as CivilSeconds
  // counts them, against now's plus a day.
  const int64_t secondOfDay = int64_t{timeOfDay.hour} * 3600 + timeOfDay.minute * 60 + timeOfDay.second;
  int64_t year = secondOfDay > last.limit ? last.year - 1 : last.year;
  while (month == 2 && day == 29 && !IsLeapYear(year)) --year;
  return year;
}

bool SyslogParser::ParseBsdStamp(std::string_view text, EventTimestamp& stamp, size_t& consumed) {
  // A full RFC 3339 stamp first (as rsyslog writes with its high-precision template).
  if (text.size() >= 19 && IsDigit(text[0])) {
    if (!ParseRfc3339(text, clock, false, stamp, consumed)) return false;
    return consumed == text.size() || text[consumed] == ' ';
  }
  // 15 is the length of "Jun  8 12:34:56".
  if (text.size() < 15) return false;
  unsigned month = MonthFromAbbreviation(text.substr(0, 3));
  if (month == 0 || text[3] != ' ') return false;
  size_t pos = 4;
  while (pos < text.size() && text[pos] == ' ') ++pos;  // "Jun  8"
  unsigned day = 0;
  size_t dayDigits = 0;
  while (pos < text.size() && IsDigit(text[pos]) && dayDigits < 2) {
    day = day * 10 + static_cast<unsigned>(text[pos] - '0');
    ++pos;
    ++dayDigits;
  }
  if (dayDigits == 0 || day < 1 || day > 31 || pos >= text.size() || text[pos] != ' ') return false;
  ++pos;
  int64_t year = -1;
  // An optional year, as in "Jun  8 2024 12:34:56". Four digits and a space are required, so the
  // colon in "12:34:56" keeps the time from being taken for a year.
  if (pos + 5 <= text.size() && IsDigit(text[pos]) && IsDigit(text[pos + 1]) &&
      IsDigit(text[pos + 2]) && IsDigit(text[pos + 3]) && text[pos + 4] == ' ') {
    year = (text[pos] - '0') * 1000 + (text[pos + 1] - '0') * 100 + (text[pos + 2] - '0') * 10 +
           (text[pos + 3] - '0');
    pos += 5;
  }
  EventTimestamp parsed{};
  size_t timeLength = ParseTimeOfDay(text.substr(pos), parsed);
  if (timeLength < 8 || !(pos + timeLength == text.size() || text[pos + timeLength] == ' ')) {
    return false;
  }
  consumed = pos + timeLength;

  // The year comes before the check of the day, because whether 29 February exists depends on it.
  // `stamp` is written only after both checks, though `consumed` is already set by then.
  if (year < 0) year = YearOfStamp(month, day, parsed);
  if (year < 1900 || year > 9999 || day > DaysInMonth(year, month)) return false;
  parsed.year = static_cast<int16_t>(year);
  parsed.month = static_cast<uint16_t>(month);
  parsed.day = static_cast<uint16_t>(day);
  stamp = parsed;
  return true;
}

bool SyslogParser::ParseRfc3164(std::string_view rest, SyslogRecord& out) {
  size_t consumed = 0;
  EventTimestamp stamp{};
  if (!ParseBsdStamp(rest, stamp, consumed)) return false;
  out.timestamp = stamp;
  out.hasTimestamp = true;
  rest = SkipSpaces(rest.substr(consumed));

  // HOSTNAME, unless the first word is already the tag.
  size_t space = rest.find(' ');
  std::string_view first = rest.substr(0, space);
  // A first word ending in a colon, such as "cron:" or "sshd[42]:", is the tag, and the hostname
  // stays empty.
  if (!first.empty() && first.back() != ':') {
    out.hostname = first;
    rest = space == std::string_view::npos ? std::string_view{} : SkipSpaces(rest.substr(space));
  }

  // TAG: program[pid]: or program:
  size_t pos = 0;
  while (pos < rest.size() && rest[pos] != ':' && rest[pos] != '[' && rest[pos] != ' ') ++pos;
  std::string_view program = rest.substr(0, pos);
  std::string_view pid;
  bool tagged = false;
  // A tag needs a name before its colon or bracket; a text that starts with either, or runs out
  // first, has none.
  if (pos > 0 && pos < rest.size()) {
    if (rest[pos] == ':') {
      tagged = true;
      ++pos;
    } else if (rest[pos] == '[') {
      size_t close = rest.find(']', pos);
      if (close != std::string_view::npos && close + 1 < rest.size() && rest[close + 1] == ':') {
        pid = rest.substr(pos + 1, close - pos - 1);
        // A space between the brackets means ordinary text, not a process id. `pos` has moved by
        // then, but it is not used for an untagged line.
        tagged = pid.find(' ') == std::string_view::npos;
        pos = close + 2;
      }
    }
  }
  // "sshd[42]: hi" gives program "sshd", process id "42" and message "hi". Without a tag,
  // everything after the hostname is the message and the program stays empty.
  if (tagged) {
    out.program = program;
    out.processId = pid;
    if (pos < rest.size() && rest[pos] == ' ') ++pos;
    out.message = rest.substr(pos);
  } else {
    out.message = rest;
  }
  return true;
}

}  // namespace lp::host
