/*
 * Checks how date and time fields become a time value in the process's time zone, and which
 * weekday and hour number come out of it. Convert passes a Fields to MakeLocalTime, and
 * ScopedTimeZone puts a zone in force around the calls and restores the former one when the test
 * ends. Since the zone belongs to the whole process and conversions are remembered, several tests
 * repeat a call or switch zones in between to show that a remembered answer is never stale. The
 * last test reaches the conversion through RowTime and fake rows.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "fakes/FakeRowset.h"
#include "matching/EventTime.h"
#include "matching/RowTime.h"
#include "matching/TimeZone.h"

namespace lp {
namespace {

using testing::kBerlin;
using testing::kUtc;
using testing::ScopedTimeZone;

// Filled by position in the case tables, so the order of the members must stay. Values outside the
// calendar are allowed here, as the range tests need them.
struct Fields {
  int32_t year, month, day, hour, minute, second;
};

int64_t Convert(const Fields& f) {
  return MakeLocalTime(f.year, f.month, f.day, f.hour, f.minute, f.second);
}

// Rows with several bad fields fix the order of the checks: {2024, 0, 32, 24, 60, 60} has a bad
// month, day, hour, minute and second, and must be reported as a month.
TEST(MakeLocalTime, RejectsFieldsOutOfRangeInOrder) {
  ScopedTimeZone zone(kBerlin);
  struct Case {
    Fields fields;
    const char* field;  // the check that must fail first
  } cases[] = {
      {{1899, 12, 31, 23, 59, 59}, "year"},
      {{1899, 0, 0, 24, 60, 60}, "year"},
      {{2024, 0, 1, 0, 0, 0}, "month"},
      {{2024, 13, 1, 0, 0, 0}, "month"},
      {{2024, 0, 32, 24, 60, 60}, "month"},
      {{2024, 5, 0, 0, 0, 0}, "day"},
      {{2024, 5, 32, 0, 0, 0}, "day"},
      {{2024, 5, 32, 24, 60, 60}, "day"},
      {{2024, 5, 1, 24, 0, 0}, "hour"},
      {{2024, 5, 1, -1, 0, 0}, "hour"},
      {{2024, 5, 1, 24, 60, 60}, "hour"},
      {{2024, 5, 1, 23, 60, 0}, "minute"},
      {{2024, 5, 1, 23, 60, 60}, "minute"},
      {{2024, 5, 1, 23, 59, 60}, "second"},
      {{2024, 5, 1, 23, 59, -1}, "second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    try {
      Convert(c.fields);
      ADD_FAILURE() << "no failure raised";
    } catch (const std::invalid_argument&) {
      // std::invalid_argument is a logic_error and not a runtime_error, so the two handlers never
      // overlap and the kind of failure is really told apart.
      ADD_FAILURE() << "a range failure must be a general failure, not invalid-argument";
    } catch (const std::runtime_error& error) {
      // The message has to begin with the field's name: find gives 0 only then, and npos when the
      // name is absent.
      EXPECT_EQ(std::string(error.what()).find(c.field), 0u) << error.what();
    }
  }
}

// Days are checked against 1 to 31 and not against the month's length, so 31 April passes and
// rolls over to 1 May, the same value as the row after it. In Berlin 01:59:59 and 03:00:00 on 31
// March lie one second apart, as the hour between does not exist.
TEST(MakeLocalTime, ConvertsInTheZoneInForce) {
  struct Case {
    const char* zone;
    Fields fields;
    int64_t expected;
  } cases[] = {
      {kBerlin, {2024, 1, 15, 12, 0, 0}, 1705316400},  // winter: UTC+1
      {kBerlin, {2024, 7, 1, 12, 0, 0}, 1719828000},   // summer: UTC+2
      {kBerlin, {2024, 3, 31, 1, 59, 59}, 1711846799}, // last second before summer time
      {kBerlin, {2024, 3, 31, 3, 0, 0}, 1711846800},   // first second of summer time
      {kBerlin, {2024, 10, 27, 4, 0, 0}, 1729998000},  // after the change back
      {kBerlin, {2024, 4, 31, 10, 0, 0}, 1714550400},  // 31 April is 1 May
      {kBerlin, {2024, 5, 1, 10, 0, 0}, 1714550400},
      {kUtc, {2024, 7, 1, 12, 0, 0}, 1719835200},
      {kUtc, {2024, 4, 31, 10, 0, 0}, 1714557600},
      {kUtc, {2023, 2, 29, 0, 0, 0}, 1677628800},      // 1 March 2023
      {kUtc, {1900, 1, 1, 0, 0, 0}, -2208988800},
      {kUtc, {1970, 1, 1, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.fields.year) + "-" +
                 std::to_string(c.fields.month) + "-" + std::to_string(c.fields.day));
    // Summer time in Berlin needs a runtime that follows the zone's rules.
    if (c.zone == kBerlin && !fakes::RuntimeFollowsZoneRules()) continue;
    ScopedTimeZone zone(c.zone);
    // Applies to the 1900 row, -2208988800. A runtime without such times must lead to a refusal
    // and not to a wrong value.
    if (c.expected < 0 && !fakes::RuntimeRepresentsTimesBefore1970()) {
      EXPECT_THROW(Convert(c.fields), std::invalid_argument);
      continue;
    }
    EXPECT_EQ(Convert(c.fields), c.expected);
    EXPECT_EQ(Convert(c.fields), c.expected);  // the second time from the cache
  }
}

// One second before the epoch is -1, which is also what mktime returns on failure, so the two
// cannot be told apart and the time is refused. The second before it, -2, is unambiguous.
TEST(MakeLocalTime, TimeTheRuntimeAnswersMinusOneForIsInvalidArgument) {
  ScopedTimeZone zone(kUtc);
  EXPECT_THROW(MakeLocalTime(1969, 12, 31, 23, 59, 59), std::invalid_argument);
  if (fakes::RuntimeRepresentsTimesBefore1970()) {
    EXPECT_EQ(MakeLocalTime(1969, 12, 31, 23, 59, 58), -2);
  } else {
    EXPECT_THROW(MakeLocalTime(1969, 12, 31, 23, 59, 58), std::invalid_argument);
    EXPECT_EQ(MakeLocalTime(1970, 1, 1, 0, 0, 1), 1);
  }
}

TEST(MakeLocalTime, RepeatedValuesFollowAChangeOfZone) {
  const Fields noon{2024, 7, 1, 12, 0, 0};
  ScopedTimeZone zone(kUtc);
  const int64_t utc = Convert(noon);
  // Set changes the zone without touching the one that the object saved, so the destructor still
  // restores the original. Noon in Berlin's summer is 10:00 UTC, hence 7200 seconds less.
  ScopedTimeZone::Set(kBerlin);
  EXPECT_EQ(Convert(noon), utc - 7200);
  ScopedTimeZone::Set(kUtc);
  EXPECT_EQ(Convert(noon), utc);
  fakes::SetTimeZoneVariable(nullptr);  // then the zone of the machine, whatever it is
  // The expected value comes from the runtime itself: tm_year counts from 1900 and tm_mon from 0,
  // and tm_isdst of -1 lets mktime decide about summer time.
  std::tm local{};
  local.tm_year = 124;
  local.tm_mon = 6;
  local.tm_mday = 1;
  local.tm_hour = 12;
  local.tm_isdst = -1;
  EXPECT_EQ(Convert(noon), static_cast<int64_t>(mktime(&local)));
}

// Days run from Monday as 0 to Sunday as 6, and hours from 1 to 24, so 23:30 is in hour 24 and
// midnight in hour 1.
TEST(DayAndHourNumber, PlaceARowInTheWeek) {
  struct Case {
    const char* zone;
    Fields fields;
    int32_t day;
    int32_t hour;
  } cases[] = {
      {kBerlin, {2024, 6, 30, 23, 30, 0}, 6, 24},  // Sunday 23:30
      {kBerlin, {2024, 7, 1, 0, 0, 0}, 0, 1},      // Monday 00:00
      {kUtc, {2024, 6, 30, 23, 30, 0}, 6, 24},
      {kUtc, {2024, 7, 1, 0, 0, 0}, 0, 1},
      {kUtc, {2024, 7, 3, 12, 0, 0}, 2, 13},       // Wednesday
      {kUtc, {2024, 7, 6, 8, 59, 59}, 5, 9},       // Saturday
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " day " + std::to_string(c.fields.day));
    ScopedTimeZone zone(c.zone);
    // The conversion that also gives the day: converting anew, then from the cache.
    for (int pass = 0; pass < 2; ++pass) {
      // No weekday has the number -2, so a call that leaves day unset fails the comparison, also
      // when the answer is remembered.
      int32_t day = -2;
      const Fields& f = c.fields;
      const int64_t time = MakeLocalTime(f.year, f.month, f.day, f.hour, f.minute, f.second, day);
      EXPECT_EQ(day, c.day);
      EXPECT_EQ(time, Convert(f));
    }
    EXPECT_EQ(DayNumber(Convert(c.fields)), c.day);
    EXPECT_EQ(HourNumber(c.fields.hour), c.hour);
  }
}

TEST(DayNumber, FollowsAChangeOfZone) {
  const int64_t sundayLateUtc = 1719790200;  // 2024-06-30 23:30 UTC, Monday 01:30 in Berlin
  ScopedTimeZone zone(kUtc);
  // The same instant is Sunday (6) in UTC and Monday (0) in Berlin, so a day worked out under the
  // former zone must not be reused.
  EXPECT_EQ(DayNumber(sundayLateUtc), 6);
  ScopedTimeZone::Set(kBerlin);
  EXPECT_EQ(DayNumber(sundayLateUtc), 0);
}

TEST(RowTime, ReadsDateAndTimeFromTheColumnsOfEachRowsLayout) {
  ScopedTimeZone zone(kUtc);
  // Two layouts that hold DATE and TIME in other places, and one without
  // TIME, taken in turns on one thread.
  fakes::FakeRowset first({{u"DATE", FieldTypeDateTime}, {u"TIME", FieldTypeDateTime}});
  first.AddRow({{u"DATE", fakes::MakeTimestamp(2024, 5, 1)}, {u"TIME", fakes::MakeTimestamp(2024, 5, 1, 10, 0, 5)}});
  fakes::FakeRowset second(
      {{u"MESSAGE", FieldTypeText}, {u"TIME", FieldTypeDateTime}, {u"DATE", FieldTypeDateTime}});
  second.AddRow({{u"DATE", fakes::MakeTimestamp(2024, 5, 2)}, {u"TIME", fakes::MakeTimestamp(2024, 5, 2, 11, 0, 0)}});
  fakes::FakeRowset noTime({{u"DATE", FieldTypeDateTime}});
  noTime.AddRow({{u"DATE", fakes::MakeTimestamp(2024, 5, 3)}});
  // The second round returns to each layout after rows of the others, so column positions learnt
  // from one layout must not be applied to the next.
  for (int round = 0; round < 2; ++round) {
    RowTime a(*first.GetRow(0));
    a.ForRule();
    EXPECT_EQ(a.Time(), Convert({2024, 5, 1, 10, 0, 5}));
    RowTime b(*second.GetRow(0));
    b.ForRule();
    EXPECT_EQ(b.Time(), Convert({2024, 5, 2, 11, 0, 0}));
    RowTime c(*noTime.GetRow(0));
    EXPECT_THROW(c.ForRule(), std::invalid_argument);
  }
}

}  // namespace
}  // namespace lp
