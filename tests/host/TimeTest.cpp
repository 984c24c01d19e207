/*
 * Checks the conversions between calendar dates, epoch seconds and local time, then the parsers
 * that fill an EventTimestamp from text. Results are mostly compared as formatted text, so a
 * mismatch in any field down to the fraction shows. The tests that use a LocalClock first fix TZ,
 * which keeps the expected values independent of the machine's own zone.
 */
#include "parse/Time.h"

#include <gtest/gtest.h>

#include "TestTime.h"

namespace lp::host {
namespace {

using testing::Format;
using testing::Stamp;
using testing::UtcSeconds;

TEST(CivilTime, DaysAndSecondsRoundTrip) {
  const struct {
    int year, month, day;
    int64_t days;
  } cases[] = {
      {1970, 1, 1, 0},       {1969, 12, 31, -1},     {2000, 2, 29, 11016},
      {2000, 3, 1, 11017},   {1900, 3, 1, -25508},   {2100, 2, 28, 47540},
      {2024, 12, 31, 20088}, {9999, 12, 31, 2932896},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DaysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)), c.days)
        << c.year << "-" << c.month << "-" << c.day;
    // 3723 is 3600 + 2 * 60 + 3, hence 01:02:03. On day -1 the sum is negative, -82677, and must
    // still land on 1969-12-31, so the day has to be rounded down and not toward zero.
    const EventTimestamp back = CivilFromSeconds(c.days * 86400 + 3723, 5);
    EXPECT_EQ(Format(back), Format(Stamp(c.year, c.month, c.day, 1, 2, 3, 5)));
  }
  EXPECT_EQ(DaysInMonth(1900, 2), 28u);
  EXPECT_EQ(DaysInMonth(2000, 2), 29u);
  EXPECT_EQ(DaysInMonth(2023, 4), 30u);
}

TEST(LocalClock, ConvertsAcrossSummerTimeChangesInEitherOrder) {
  testing::ScopedTimeZone tz(testing::kParisTz);
  LocalClock clock;
  // The offset is remembered per quarter hour: walk forward, then back.
  const struct {
    int64_t utc;
    const char* local;
  } cases[] = {
      {UtcSeconds(2026, 3, 29, 0, 59, 59), "2026-03-29 01:59:59.000000000"},
      {UtcSeconds(2026, 3, 29, 1, 0, 0), "2026-03-29 03:00:00.000000000"},
      {UtcSeconds(2026, 10, 25, 0, 59, 59), "2026-10-25 02:59:59.000000000"},
      {UtcSeconds(2026, 10, 25, 1, 0, 0), "2026-10-25 02:00:00.000000000"},
      {UtcSeconds(2026, 3, 29, 0, 59, 59), "2026-03-29 01:59:59.000000000"},
      {UtcSeconds(1969, 12, 31, 23, 0, 0), "1970-01-01 00:00:00.000000000"},
  };
  // Both changes fall at 01:00 UTC: in March one second takes local time from 01:59:59 to
  // 03:00:00, in October from 02:59:59 back to 02:00:00.
  for (const auto& c : cases) EXPECT_EQ(Format(clock.ToLocal(c.utc)), c.local) << c.utc;
}

TEST(LocalClock, NowAndEventTimesInOtherOffsetsTakenInTurns) {
  testing::ScopedTimeZone tz(testing::kParisTz);
  LocalClock clock;
  // The second round moves now from December back to July, so an offset left over from winter
  // would show.
  for (int round = 0; round < 2; ++round) {
    clock.SetNow(UtcSeconds(2026, 7, 1, 12, 0, 0));  // summer time
    EXPECT_EQ(Format(clock.Now()), "2026-07-01 14:00:00.000000000");
    EXPECT_EQ(Format(clock.ToLocal(UtcSeconds(2026, 1, 15, 12, 0, 0), 7)), "2026-01-15 13:00:00.000000007");
    clock.SetNow(UtcSeconds(2026, 12, 31, 23, 30, 0));  // winter, and the next day locally
    EXPECT_EQ(Format(clock.Now()), "2027-01-01 00:30:00.000000000");
    EXPECT_EQ(Format(clock.ToLocal(UtcSeconds(2026, 8, 1, 0, 0, 0))), "2026-08-01 02:00:00.000000000");
  }
}

TEST(TimeParsing, DatesTimesAndStamps) {
  testing::ScopedTimeZone tz("UTC0");
  LocalClock clock;
  // Each parser returns the number of characters it took, 0 when it refuses the text; what follows
  // the match is left to the caller.
  EventTimestamp s{};
  EXPECT_EQ(ParseDate("2026-02-29", s), 0u);  // not a leap year
  EXPECT_EQ(ParseDate("2024-02-29x", s), 10u);
  EXPECT_EQ(ParseDate("28/Jun/2017 07:28:59", s), 11u);
  EXPECT_EQ(ParseDate("1899-12-31", s), 0u);
  EXPECT_EQ(ParseTimeOfDay("7:05:09", s), 7u);
  EXPECT_EQ(ParseTimeOfDay("23:59:60", s), 8u);  // a leap second stays in its minute
  EXPECT_EQ(s.second, 59u);
  EXPECT_EQ(ParseTimeOfDay("24:00:00", s), 0u);
  EXPECT_EQ(ParseTimeOfDay("12:30", s), 5u);
  size_t used = 0;
  EXPECT_TRUE(ParseRfc3339("2026-01-01T00:30:00.5+0130 rest", clock, true, s, used));
  EXPECT_EQ(used, 26u);
  // 00:30:00.5 less the offset of 01:30 falls on the previous day, here also the previous year.
  EXPECT_EQ(Format(s), "2025-12-31 23:00:00.500000000");
  EXPECT_FALSE(ParseRfc3339("2026-01-01T00:30+01:00", clock, true, s, used));  // seconds required
  EXPECT_FALSE(ParseRfc3339("2026-01-01T00:30:00+24:00", clock, true, s, used));
  EXPECT_EQ(MonthFromAbbreviation("DEC"), 12u);
  EXPECT_EQ(MonthFromAbbreviation("Dez"), 0u);
}

}  // namespace
}  // namespace lp::host
