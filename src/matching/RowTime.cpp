#include "matching/RowTime.h"

#include "log/Log.h"
#include "matching/EventTime.h"
#include "matching/WeeklySchedule.h"

namespace lp {
namespace {
constexpr char16_t kDateField[] = u"DATE";
constexpr char16_t kTimeField[] = u"TIME";

// The columns of DATE and TIME in the layout of the rows seen last on this
// thread (rows of one layout come in batches). Trivially destructible.
struct TimeColumns {
  uint64_t layout = 0;
  bool known = false;
  int32_t date = -1;
  int32_t time = -1;
};
thread_local TimeColumns timeColumns;

}  // namespace

// Reads DATE and TIME, with the step's line between them, by their columns
// (found once per layout); a row without one reads it by name, which raises
// as before.
void RowTime::ReadDateAndTime() {
  TimeColumns& columns = timeColumns;
  const uint64_t layout = row_.GetLayoutId();
  if (!columns.known || columns.layout != layout) {
    columns.known = false;
    columns.date = row_.GetColumnIndex(kDateField);
    columns.time = row_.GetColumnIndex(kTimeField);
    columns.layout = layout;
    columns.known = true;
  }
  const int32_t date = columns.date, time = columns.time;
  date_ = date >= 0 ? row_.GetFieldTimestamp(date) : row_.GetFieldTimestampByName(kDateField);
  LogMessage(kLogInformation, u"Getting time.");
  timeOfDay_ = time >= 0 ? row_.GetFieldTimestamp(time) : row_.GetFieldTimestampByName(kTimeField);
}

void RowTime::Step() {
  LogMessage(kLogInformation, u"Creating row timestamp.");
  LogMessage(kLogInformation, u"Getting date.");
  if (!computed_) {
    ReadDateAndTime();  // logs "Getting time." between the two reads
  } else {
    LogMessage(kLogInformation, u"Getting time.");
  }
  LogMessage(kLogInformation, u"Creating ctime.");
  LogFormat(kLogInformation, u"time: %d,%d,%d-%d,%d,%d", date_.year, date_.month, date_.day, timeOfDay_.hour,
            timeOfDay_.minute, timeOfDay_.second);
  int32_t knownDay = -1;  // the day number, when the conversion knew it
  if (!computed_) {
    time_ = MakeLocalTime(date_.year, date_.month, date_.day, timeOfDay_.hour, timeOfDay_.minute,
                          timeOfDay_.second, knownDay);
  }
  LogMessage(kLogInformation, u"Getting day of week.");
  if (!computed_) {
    dayNumber_ = knownDay >= 0 ? knownDay : DayNumber(time_);
    hourNumber_ = HourNumber(timeOfDay_.hour);
    computed_ = true;
  }
  LogFormat(kLogInformation, u"Day of week is: %d", dayNumber_);
}

bool RowTime::InSchedule(const std::vector<std::u16string>& dayStrings) {
  // The first answer is kept, whatever schedule a later call passes.
  if (!inSchedule_) inSchedule_ = NotStringMatch(dayStrings, dayNumber_, hourNumber_);
  return *inSchedule_;
}

}  // namespace lp
