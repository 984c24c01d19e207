// The text of one CSV record of the log.
//
// A record is
//   time,level,severity,"source",thread,"message"CRLF
// with the time as local "YYYY-MM-DD HH:MM:SS.mmm". Text fields are always
// quoted and their double quotes doubled (RFC 4180), so commas, quotes and
// line breaks stay inside one record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lp::csvlog {

// The first line of every file the log starts.
inline constexpr std::string_view kHeaderLine = "Time,Level,Severity,Source,Thread,Message\r\n";

// Width of the time stamp at the start of a record ("2024-05-01 13:45:12.345").
inline constexpr size_t kStampWidth = 23;

// Appends `text` to `out` as a quoted CSV field.
void AppendQuoted(std::string& out, std::string_view text);

// Appends to `out` the quoted CSV field of the message `format` (UTF-8) read
// as a printf format with an empty argument list: "%%" gives "%", every other
// character, the rest of any other conversion included, is copied as it is.
void AppendFormattedMessage(std::string& out, std::string_view format);

// Replaces `out` with a record whose time stamp is still to be written:
// kStampWidth placeholder bytes, then the other fields and the line end.
// `quotedSource` is the source already quoted with AppendQuoted.
void BuildRecord(std::string& out, int32_t level, int32_t severity, std::string_view quotedSource,
                 int64_t threadId, std::string_view format);

// Formats the current local time as a record's time stamp. Keeps the text of
// the last second it formatted, so most calls make no calendar conversion.
// Not thread-safe: each log file has one, used under the file's lock, so the
// records of a file stay in time order.
class StampClock {
 public:
  // The stamp of the current time; valid until the next call. Years outside
  // 0..9999 make it wider than kStampWidth.
  std::string_view Now();

 private:
  int64_t cachedSecond = INT64_MIN;
  char text[48] = {};
  size_t secondsWidth = 0;  // length of "YYYY-MM-DD HH:MM:SS" in `text`
};

// Writes `stamp` over the kStampWidth placeholder bytes at the start of a
// record made by BuildRecord.
void StampRecord(std::string& record, std::string_view stamp);

}  // namespace lp::csvlog
