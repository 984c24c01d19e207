// Parser of W3C extended log files (web servers, FTP servers, HTTP error logs).
//
// A file is a sequence of lines:
//
//   line      = directive / entry / blank
//   directive = "#" NAME ":" [text]        ; #Fields, #Date, #Start-Date read, others kept as seen
//   fields    = "#Fields:" *( WS FIELD-NAME )
//   entry     = [WS] value *( WS value ) [WS] ; WS = 1*( SP / HTAB )
//   value     = "-"                        ; the empty value
//             / DQUOTE *( "" / any but DQUOTE ) DQUOTE   ; "" stands for one quote
//             / 1*( any but WS )
//
// The #Fields directive gives the names of the values of the entries that
// follow it, and may appear again anywhere (a server restart, a changed
// configuration): every later entry is read with the newest list. Known names
// (case does not matter) fill the row's own columns, every other field goes
// into EXTRA_FIELDS as name=value pairs separated by tabs.
//
// Times: "date" and "time" are UTC and become local time; "date-local" and
// "time-local" are local already. An entry without a date takes the date of
// the last #Date (or #Start-Date) directive, which is UTC too; an entry with
// no time at all has no timestamp and the row takes the reception time.
//
// An entry is "parsed" when it has exactly as many values as its #Fields
// names and its date and time read well. Other entries (no #Fields yet, too
// many or too few values, a broken date) are kept and marked not parsed; when
// the values do not line up with the names only the date and time fields are
// read from them (when they read as a date and a time), since every other
// value may stand under the wrong name. The whole line is always kept.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "logicprocessor/Types.h"
#include "parse/Time.h"

namespace lp::host {

// Text columns of a W3C row, in the order of the rowset's columns.
enum class W3cText : int {
  SiteName, ComputerName, ServerIp, Method, UriStem, UriQuery, UserName, ClientIp,
  Version, UserAgent, Cookie, Referer, Host, Count
};
// Integer columns of a W3C row, in the order of the rowset's columns.
enum class W3cInteger : int { ServerPort, Status, SubStatus, Win32Status, ScBytes, CsBytes, TimeTaken, Count };

inline constexpr size_t kW3cTextCount = static_cast<size_t>(W3cText::Count);
inline constexpr size_t kW3cIntegerCount = static_cast<size_t>(W3cInteger::Count);

struct W3cRecord {
  bool parsed = false;
  bool hasTimestamp = false;
  EventTimestamp timestamp{};  // local time
  std::array<std::string_view, kW3cTextCount> texts{};
  std::array<int32_t, kW3cIntegerCount> integers{};  // -1: absent or not a number
  std::string extra;  // EXTRA_FIELDS
  std::string_view line;
  // The quoted values without their quotes: texts may view into it, so a
  // record is read where it was filled (never copied or moved).
  std::string unquoted;

  std::string_view Text(W3cText t) const { return texts[static_cast<size_t>(t)]; }
  int32_t Integer(W3cInteger i) const { return integers[static_cast<size_t>(i)]; }
};

class W3cParser {
 public:
  enum class LineKind { Blank, Directive, Entry };
  enum class SlotKind { Text, Integer, Date, Time, DateLocal, TimeLocal, Uri, Extra };
  struct Slot {
    SlotKind kind;
    int index;  // W3cText or W3cInteger
  };

  // What the directives read so far say of the entries that follow: a
  // reader that splits a file can give each piece the state at its start.
  struct Directives {
    std::vector<std::string> fieldNames;
    std::vector<Slot> slots;
    bool hasDate = false;
    EventTimestamp date{};  // UTC
  };

  // `clock` converts UTC to local time; it must outlive the parser.
  explicit W3cParser(LocalClock& clock);

  // What kind of line `line` is, without reading it.
  static LineKind KindOf(std::string_view line);

  // Reads one line (without its line ending). For an entry, fills `out`,
  // whose views stay valid until the next call or until the line's buffer
  // changes.
  LineKind Parse(std::string_view line, W3cRecord& out);

  // Forgets the fields and the date (a new file begins).
  void Reset();

  // The current #Fields names, as written.
  const std::vector<std::string>& FieldNames() const { return state.fieldNames; }
  // The directives' state now, and reading on from a state given.
  const Directives& State() const { return state; }
  void Restore(const Directives& from) { state = from; }

 private:

  // The date and time values of one entry, as far as they were read.
  struct StampParts {
    EventTimestamp utc{}, local{};
    bool hasUtcDate = false, hasUtcTime = false, hasLocalDate = false, hasLocalTime = false;
    // A date or time value that does not read: the entry's own stamp is not
    // used at all, never one half of it alone (a bad time is no midnight).
    bool broken = false;
  };
  void ReadDirective(std::string_view line);
  void SplitValues(std::string_view line, std::string& unquoted);
  // Puts value `i` where its slot says; false when it does not read.
  bool ReadValue(size_t i, std::string_view v, W3cRecord& out, StampParts& stamp);
  // The entry's time from its own date and time, else the #Date directive's.
  void SetTimestamp(StampParts stamp, W3cRecord& out) const;

  LocalClock& clock;
  Directives state;
  // Values of the current entry: views into the line or into its record's `unquoted`.
  std::vector<std::string_view> values;
};

}  // namespace lp::host
