/*
 * Packs the fields of a journal entry into one text and unpacks that text into a syslog row. The
 * two sides share nothing but the order of the fields, so a change to one must be matched in the
 * other. Decoding leaves the row's strings pointing into the encoded text, which must therefore
 * outlive the row.
 */
#include "parse/JournalEntry.h"

#include <charconv>

namespace lp::host {
namespace {

constexpr char kSeparator = '\0';

void AppendField(std::string& out, std::string_view field) {
  out.append(field.substr(0, field.find(kSeparator)));
  out.push_back(kSeparator);
}

void AppendNumber(std::string& out, int64_t value) {
  // A negative number, the mark for none, becomes an empty field; decoding skips that field and
  // keeps the record's default.
  if (value >= 0) out.append(std::to_string(value));
  out.push_back(kSeparator);
}

// The next field of `text`, which loses it and its separator.
bool Take(std::string_view& text, std::string_view& field) {
  const size_t end = text.find(kSeparator);
  if (end == std::string_view::npos) return false;
  field = text.substr(0, end);
  text.remove_prefix(end + 1);
  return true;
}

template <typename T>
bool ReadNumber(std::string_view text, T& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the field: "12x" stops before the x and is refused, and so is an empty
  // text.
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string EncodeJournalEntry(const JournalFields& f) {
  std::string out;
  out.reserve(64 + f.hostname.size() + f.identifier.size() + f.message.size());
  out.append(std::to_string(f.realtimeMicroseconds));
  out.push_back(kSeparator);
  AppendNumber(out, f.facility);
  AppendNumber(out, f.priority);
  AppendField(out, f.hostname);
  AppendField(out, f.identifier);
  AppendField(out, f.processId);
  AppendField(out, f.messageId);
  out.append(f.message);
  return out;
}

bool DecodeJournalEntry(std::string_view text, LocalClock& clock, SyslogRecord& out) {
  out = SyslogRecord{};
  std::string_view rest = text, usec, facility, priority;
  uint64_t microseconds = 0;
  if (!Take(rest, usec) || !Take(rest, facility) || !Take(rest, priority) || !Take(rest, out.hostname) ||
      !Take(rest, out.program) || !Take(rest, out.processId) || !Take(rest, out.messageId) ||
      !ReadNumber(usec, microseconds) || (!facility.empty() && !ReadNumber(facility, out.facility)) ||
      (!priority.empty() && !ReadNumber(priority, out.severity))) {
    // Take may already have filled some fields, so the row is cleared before the whole text
    // becomes its message.
    out = SyslogRecord{};
    out.message = text;
    return false;
  }
  out.format = SyslogFormat::Journal;
  out.message = rest;
  out.hasTimestamp = true;
  // 1500000 gives second 1 and 500000 * 1000 = 500000000 nanoseconds.
  out.timestamp = clock.ToLocal(static_cast<int64_t>(microseconds / 1000000),
                                static_cast<uint32_t>(microseconds % 1000000) * 1000);
  return true;
}

}  // namespace lp::host
