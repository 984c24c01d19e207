/*
 * Exercises the weekly schedule's three functions singly and then together. SetNotString splits a
 * comma-separated text into day strings, ParseDayMask turns one day string into a 32-bit mask, and
 * NotStringMatch picks the bit of one hour out of a day's mask. Tables of cases drive the first
 * three tests, with the case named in the trace. The fixture empties the fake world before each
 * test, because the log is compared as a whole.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/FakeWorld.h"
#include "matching/WeeklySchedule.h"

namespace lp {
namespace {

using Days = std::vector<std::u16string>;

class WeeklySchedule : public ::testing::Test {
 protected:
  void SetUp() override { fakes::TheWorld().Reset(); }
};

TEST_F(WeeklySchedule, SplitsTheNotStringIntoDayStrings) {
  const Days sevenZeros(7, u"0");
  struct Case {
    const char* name;
    std::u16string text;
    Days days;
    bool defaulted;  // "Adding default days" logged
  } cases[] = {
      {"empty", u"", sevenZeros, true},
      {"seven commas alone", u",,,,,,,", Days(7, u""), false},
      {"seven days", u"ffffff,0,00ff00,800000,1,fffffe,7fffff,",
       {u"ffffff", u"0", u"00ff00", u"800000", u"1", u"fffffe", u"7fffff"}, false},
      {"six days are too few", u"1,2,3,4,5,6,", sevenZeros, true},
      {"eight days are all kept", u"1,2,3,4,5,6,7,8,", {u"1", u"2", u"3", u"4", u"5", u"6", u"7", u"8"}, false},
      {"a last day without its comma counts", u"1,2,3,4,5,6,7", {u"1", u"2", u"3", u"4", u"5", u"6", u"7"}, false},
      {"six days and a remainder", u"1,2,3,4,5,6,x", {u"1", u"2", u"3", u"4", u"5", u"6", u"x"}, false},
      {"five days and a remainder are too few", u"1,2,3,4,5,6", sevenZeros, true},
      {"a lone remainder", u"ffffff", sevenZeros, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case compares the whole log, so lines of the case before must be gone.
    fakes::TheWorld().Reset();
    std::u16string notString = u"old";
    Days days;
    // A comma ends a day, and text after the last comma counts as one more day only if it isn't
    // empty. With fewer than seven days the list is replaced: "1,2,3,4,5,6," gives six and falls
    // back, while a trailing "x" makes seven.
    SetNotString(notString, days, c.text);
    // The text is kept as given even when the days were replaced by the default.
    EXPECT_EQ(notString, c.text);
    EXPECT_EQ(days, c.days);
    std::vector<std::u16string> expectedLog{u"Setting NOT string"};
    if (c.defaulted) expectedLog.push_back(u"Adding default days");
    EXPECT_EQ(fakes::TheWorld().LogTexts(), expectedLog);
  }
}

TEST_F(WeeklySchedule, ParseDayMaskCountsInLowerCaseHex) {
  struct Case {
    std::u16string day;
    int32_t mask;
  } cases[] = {
      {u"", 0},
      {u"0", 0},
      {u"1", 1},
      {u"ffffff", 0xffffff},
      {u"00ff00", 0x00ff00},
      {u"800000", 0x800000},
      {u"1F", 0xf},          // 1 * 16 - 1
      {u"F", -1},            // every bit set
      {u"A1", -15},          // -16 + 1
      {u"g", -1},
      {u"1 ", 0xf},
      {u"100000000", 0},     // nine digits: the leading 1 is shifted out
      {u"123456789", 0x23456789},
      {u"ffffffff", -1},
      {u"80000000", INT32_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.day.begin(), c.day.end()));
    // Each character multiplies the mask by 16 and adds its digit, and one outside 0-9 and a-f
    // adds -1. "1 " is therefore 1 * 16 - 1 = 15.
    EXPECT_EQ(ParseDayMask(c.day), c.mask);
  }
}

TEST_F(WeeklySchedule, NotStringMatchAsksTheHourBitOfTheDay) {
  const Days days{u"800000", u"1", u"00ff00", u"F", u"0", u"", u"ffffff"};
  struct Case {
    int32_t dayNumber;
    int32_t hourNumber;
    bool match;
  } cases[] = {
      {0, 24, true},  {0, 1, false}, {0, 23, false},  // 23:00 to 23:59 only
      {1, 1, true},   {1, 2, false},
      {2, 8, false},  {2, 9, true},  {2, 16, true},  {2, 17, false},
      {3, 1, true},   {3, 24, true}, {3, 32, true},   // -1: every bit
      {4, 1, false},  {5, 24, false},
      {6, 1, true},   {6, 24, true}, {6, 25, false},
      {1, 33, true},                                  // bit 32 is bit 0
      {3, 0, true},   {1, 0, false},                  // bit -1 is bit 31
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("day " + std::to_string(c.dayNumber) + " hour " + std::to_string(c.hourNumber));
    // Hour h asks for bit h - 1, so "800000" (bit 23) matches hour 24 and "00ff00" (bits 8 to 15)
    // matches hours 9 to 16.
    EXPECT_EQ(NotStringMatch(days, c.dayNumber, c.hourNumber), c.match);
  }
}

TEST_F(WeeklySchedule, NotStringMatchRejectsADayOutsideTheSchedule) {
  const Days days(7, u"ffffff");
  EXPECT_THROW(NotStringMatch(days, -1, 1), std::invalid_argument);
  EXPECT_THROW(NotStringMatch(days, 7, 1), std::invalid_argument);
  EXPECT_THROW(NotStringMatch(Days{}, 0, 1), std::invalid_argument);
  // The bound is the number of days in the list, not seven: day 7 is valid once there are eight.
  const Days eight(8, u"1");
  EXPECT_TRUE(NotStringMatch(eight, 7, 1));
}

TEST_F(WeeklySchedule, DefaultScheduleSetsNoHour) {
  std::u16string notString;
  Days days;
  SetNotString(notString, days, u"");
  for (int32_t day = 0; day < 7; ++day) {
    for (int32_t hour = 1; hour <= 24; ++hour) EXPECT_FALSE(NotStringMatch(days, day, hour));
  }
}

}  // namespace
}  // namespace lp
