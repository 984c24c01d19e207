// Parser of syslog lines: RFC 5424 and RFC 3164 (BSD), told apart per line.
//
// Grammar accepted (ABNF-like; SP is one space, "*" repetition):
//
//   line      = [BOM] [PRI] ( rfc5424 / rfc3164 )
//   PRI       = "<" 1*3DIGIT ">"                    ; 0 to 191: facility * 8 + severity
//   rfc5424   = VERSION SP STAMP5424 SP HOSTNAME SP APP-NAME SP PROCID SP MSGID SP SD
//               [SP [BOM] MSG]
//   VERSION   = NONZERO-DIGIT *2DIGIT
//   STAMP5424 = "-" / RFC3339                       ; "-" (NIL): the time of reception
//   HOSTNAME, APP-NAME, PROCID, MSGID = "-" / 1*NON-SPACE   ; "-" is empty
//   SD        = "-" / 1*( "[" SD-NAME *( SP PARAM-NAME "=" DQUOTE VALUE DQUOTE ) "]" )
//   VALUE     = *( ESCAPE / any but DQUOTE and "\" )  ; ESCAPE = "\" any (\" \\ \] and others)
//   rfc3164   = STAMP3164 1*SP [HOSTNAME 1*SP] [TAG] MSG
//   STAMP3164 = MMM 1*SP D[D] SP [YYYY SP] hh:mm:ss[.frac]   ; local time, year usually absent
//             / RFC3339                              ; some senders write full stamps
//   TAG       = 1*( any but ":" "[" SP ) [ "[" PID "]" ] ":" [SP]
//
// A 3164 HOSTNAME is absent when the word after the stamp is already the tag
// (it ends with ":"). A 3164 stamp without a year takes the current year, or
// the year before when the stamp would otherwise lie more than a day ahead of
// now (a December event read in January).
//
// A line that fits neither form is not lost: its record has format
// NotParsed, the whole line as message, and the facility and severity of its
// PRI when it had a valid one. Texts of the record are views into the line
// (no copy); they are raw bytes, converted to UTF-16 (invalid sequences
// replaced) when the row is filled.
#pragma once

#include <cstdint>
#include <string_view>

#include "logicprocessor/Types.h"
#include "parse/Time.h"

namespace lp::host {

// Journal: an entry of the systemd journal (parse/JournalEntry.h), whose
// fields need no parsing.
enum class SyslogFormat : int32_t { NotParsed = 0, Rfc3164 = 1, Rfc5424 = 2, Journal = 3 };

struct SyslogRecord {
  SyslogFormat format = SyslogFormat::NotParsed;
  int32_t facility = -1;  // -1: no PRI
  int32_t severity = -1;
  bool hasTimestamp = false;  // false: NIL or no stamp; the row takes the reception time
  EventTimestamp timestamp{};  // local time
  std::string_view hostname;
  std::string_view program;
  std::string_view processId;
  std::string_view messageId;
  std::string_view structuredData;  // as written, "" for NIL
  std::string_view message;
};

class SyslogParser {
 public:
  // `clock` converts stamps to local time and gives "now" for the year of
  // RFC 3164 stamps; it must outlive the parser.
  explicit SyslogParser(LocalClock& clock);

  // Parses one line (without its line ending) into `out`; never fails.
  void Parse(std::string_view line, SyslogRecord& out);

 private:
  bool ParseRfc5424(std::string_view rest, SyslogRecord& out);
  bool ParseRfc3164(std::string_view rest, SyslogRecord& out);
  bool ParseBsdStamp(std::string_view text, EventTimestamp& stamp, size_t& consumed);
  int64_t YearOfStamp(unsigned month, unsigned day, const EventTimestamp& timeOfDay);

  LocalClock& clock;
  // The year decision of the last stamp without a year, for its month and
  // day and the second of "now" it was made in: lines of one second share
  // their date mostly, and need only their time of day compared.
  struct YearDecision {
    EventTimestamp now{};
    unsigned month = 0, day = 0;
    int64_t year = 0;   // this year's
    int64_t limit = 0;  // seconds of the day past which the stamp is last year's
  } lastYear;
};

// Length of the structured data at the start of `text` ("-" or one or more
// SD elements), 0 when it is not well formed.
size_t StructuredDataLength(std::string_view text);

}  // namespace lp::host
