// A journal entry as it travels from the journal reader to the engine
// threads: the fields a syslog row takes, in one text.
//
//   entry  = USEC NUL FACILITY NUL PRIORITY NUL HOSTNAME NUL IDENTIFIER NUL
//            PID NUL MESSAGE-ID NUL MESSAGE
//   USEC   = 1*DIGIT          ; microseconds since the epoch, UTC
//   FACILITY, PRIORITY = "" / 1*DIGIT   ; "" when the entry has none
//
// Every field but MESSAGE ends at its first NUL (the journal's fields are
// bytes; a NUL inside a name is cut there); MESSAGE, last, keeps every byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "parse/SyslogParser.h"
#include "parse/Time.h"

namespace lp::host {

struct JournalFields {
  uint64_t realtimeMicroseconds = 0;
  int32_t facility = -1;  // SYSLOG_FACILITY; -1: none
  int32_t priority = -1;  // PRIORITY; -1: none
  std::string_view hostname, identifier, processId, messageId, message;
};

std::string EncodeJournalEntry(const JournalFields& fields);

// Fills `out` (format Journal, views into `text`, the time converted to
// local time). False when `text` is no encoded entry; `out` is then a row
// of format NotParsed with the whole text as its message.
bool DecodeJournalEntry(std::string_view text, LocalClock& clock, SyslogRecord& out);

}  // namespace lp::host
