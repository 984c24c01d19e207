/*
 * Turns the DATE and TIME fields of a row into a time value, a day number and an hour number, and
 * answers the schedule question from the last two. ForRule must run before InSchedule, which reads
 * the numbers it stored. Once one call has succeeded, later ones reuse the members and only repeat
 * the log lines.
 */
#include "matching/RowTime.h"

#include "log/Log.h"
#include "matching/EventTime.h"
#include "matching/WeeklySchedule.h"

namespace lp {
namespace {
constexpr char16_t kDateField[] = u"DATE";
constexpr char16_t kTimeField[] = u"TIME";
}  // namespace

void RowTime::ForRule() {
  // Known, and none of the lines below would be kept: nothing to do.
  if (computed_ && detail::Dropped(kLogInformation)) return;
  LogMessage(kLogInformation, u"Creating row timestamp.");
  LogMessage(kLogInformation, u"Getting date.");
  if (!computed_) date_ = row_.GetFieldTimestampByName(kDateField);
  LogMessage(kLogInformation, u"Getting time.");
  if (!computed_) timeOfDay_ = row_.GetFieldTimestampByName(kTimeField);
  LogMessage(kLogInformation, u"Creating ctime.");
  LogFormat(kLogInformation, u"time: %d,%d,%d-%d,%d,%d", date_.year, date_.month, date_.day, timeOfDay_.hour,
            timeOfDay_.minute, timeOfDay_.second);
  if (!computed_) {
    time_ = MakeLocalTime(date_.year, date_.month, date_.day, timeOfDay_.hour, timeOfDay_.minute,
                          timeOfDay_.second);
  }
  LogMessage(kLogInformation, u"Getting day of week.");
  if (!computed_) {
    dayNumber_ = DayNumber(time_);
    hourNumber_ = HourNumber(timeOfDay_.hour);
    // Set last: when reading or converting raises, it stays false and the next call starts over.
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
