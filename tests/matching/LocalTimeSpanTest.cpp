// The platform's local-time conversions answer what the C runtime answers,
// in both directions, for every quarter hour around the changes of several
// zones (summer time, half-hour summer time, a whole day skipped), however
// the conversions before moved the thread's remembered span.
#include <gtest/gtest.h>

#include <filesystem>

#include "TimeZone.h"
#include "platform/LocalTime.h"

namespace lp {
namespace {

void ExpectSame(const std::tm& expected, const std::tm& got, int64_t time) {
  SCOPED_TRACE(time);
  EXPECT_EQ(got.tm_year, expected.tm_year);
  EXPECT_EQ(got.tm_mon, expected.tm_mon);
  EXPECT_EQ(got.tm_mday, expected.tm_mday);
  EXPECT_EQ(got.tm_hour, expected.tm_hour);
  EXPECT_EQ(got.tm_min, expected.tm_min);
  EXPECT_EQ(got.tm_sec, expected.tm_sec);
  EXPECT_EQ(got.tm_wday, expected.tm_wday);
  EXPECT_EQ(got.tm_yday, expected.tm_yday);
  EXPECT_EQ(got.tm_isdst, expected.tm_isdst);
  EXPECT_EQ(got.tm_gmtoff, expected.tm_gmtoff);
}

TEST(LocalTimeSpan, AnswersWhatTheRuntimeAnswersAroundZoneChanges) {
  const struct {
    const char* zone;
    int64_t around;  // a change of the zone (UTC)
  } cases[] = {
      {testing::kBerlin, 1774746000},                       // 2026-03-29 01:00 UTC, into summer time
      {testing::kBerlin, 1792890000},                       // 2026-10-25 01:00 UTC, back
      {"EST5EDT,M3.2.0,M11.1.0", 1793512800},               // 2026-11-01 06:00 UTC
      {"LHST-10:30LHDT-11,M10.1.0,M4.1.0", 1775314800},     // half an hour back, 2026-04-05
      {"NPT-5:45", 1767225600},                             // no change at all
      {"Pacific/Apia", 1325239200},                         // 2011-12-30 skipped
      {testing::kBerlin, -2208988800},                      // 1900
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    if (c.zone[0] != 'E' && c.zone[0] != 'C' && c.zone[0] != 'L' && c.zone[0] != 'N' &&
        !std::filesystem::exists(std::string("/usr/share/zoneinfo/") + c.zone)) {
      continue;  // no zone database for this one
    }
    testing::ScopedTimeZone zone(c.zone);
    // Forward, then backward, so that the span is learnt on either side.
    for (int direction : {1, -1}) {
      for (int64_t step = -4 * 96; step <= 4 * 96; ++step) {
        const int64_t time = c.around + direction * step * 900 + (step % 7) * 61;
        const time_t t = static_cast<time_t>(time);
        std::tm expected{};
        ASSERT_NE(localtime_r(&t, &expected), nullptr);
        std::tm got{};
        ASSERT_TRUE(platform::LocalTime64(time, got));
        ExpectSame(expected, got, time);
        // And back: the local fields as the engine gives them (summer time not said).
        std::tm fields = expected;
        fields.tm_isdst = -1;
        std::tm runtime = fields;
        const int64_t want = static_cast<int64_t>(mktime(&runtime));
        EXPECT_EQ(platform::MakeTime64(fields), want) << time;
        ExpectSame(runtime, fields, time);
        if (HasFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace lp
