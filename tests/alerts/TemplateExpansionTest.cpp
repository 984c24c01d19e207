// Template expansion against event rows: placeholders, display values, dates
// and times, failures part-way.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "alerts/TemplateExpansion.h"
#include "fakes/FakeRowset.h"
#include "fakes/FakeWorld.h"
#include "fakes/TimeZoneVariable.h"
#include "log/Log.h"

namespace lp {
namespace {

using fakes::FakeColumn;
using fakes::FakeRowset;
using fakes::MakeTimestamp;
using fakes::TheWorld;
using fakes::Utf8;

// Wraps a fake row and answers `oddType` as the type of column `oddColumn`.
class OddTypeRow final : public EventRow {
 public:
  OddTypeRow(EventRow& inner, int32_t oddColumn, int32_t oddType)
      : inner_(inner), oddColumn_(oddColumn), oddType_(oddType) {}
  virtual ~OddTypeRow() = default;
  int32_t GetFieldType(int32_t c) override { return c == oddColumn_ ? oddType_ : inner_.GetFieldType(c); }
  const char16_t* GetFieldText(int32_t c) override { return inner_.GetFieldText(c); }
  const char16_t* GetFieldTextByName(const char16_t* n) override { return inner_.GetFieldTextByName(n); }
  EventTime GetFieldTimeByName(const char16_t* n) override { return inner_.GetFieldTimeByName(n); }
  EventDate GetFieldDateByName(const char16_t* n) override { return inner_.GetFieldDateByName(n); }
  EventTimestamp GetFieldTimestamp(int32_t c) override { return inner_.GetFieldTimestamp(c); }
  EventTimestamp GetFieldTimestampByName(const char16_t* n) override {
    return inner_.GetFieldTimestampByName(n);
  }
  int32_t GetFieldInteger(int32_t c) override { return inner_.GetFieldInteger(c); }
  void SetFieldTextByName(const char16_t* t, const char16_t* n) override { inner_.SetFieldTextByName(t, n); }
  void SetFieldIntegerByName(int32_t v, const char16_t* n) override { inner_.SetFieldIntegerByName(v, n); }
  int32_t GetFieldTextLength(int32_t c) override { return inner_.GetFieldTextLength(c); }
  int32_t GetColumnIndex(const char16_t* n) override { return inner_.GetColumnIndex(n); }
  uint64_t GetLayoutId() override { return inner_.GetLayoutId(); }
  int32_t GetColumnCount() override { return inner_.GetColumnCount(); }
  const char16_t* GetColumnName(int32_t c) override { return inner_.GetColumnName(c); }

 private:
  EventRow& inner_;
  int32_t oddColumn_;
  int32_t oddType_;
};

class TemplateExpansionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Nine hours east of UTC: a date or time read as UTC would show.
    fakes::SetTimeZoneVariable("JST-9");
    std::setlocale(LC_ALL, "C");
  }
  void SetUp() override {
    TheWorld().Reset();
    detail::ResetLogForTests();
  }

  // Columns 0 and 1 are named like later ones would be; 2 onwards are
  // substituted.
  static std::vector<FakeColumn> Columns() {
    return {{u"ZERO", FieldTypeText},       {u"ONE", FieldTypeText},
            {u"HOST", FieldTypeText},       {u"Severity", FieldTypeInteger},
            {u"EventDate", FieldTypeDateTime}, {u"RECEIVED", FieldTypeDateTime},
            {u"MESSAGE", FieldTypeText}};
  }

  std::u16string Expand(std::u16string text) {
    return ExpandTemplate(&templates, std::move(text), rowset.GetRow(0), &rowset);
  }

  AlertTemplates templates;
  FakeRowset rowset{Columns()};
  fakes::FakeRow& row = rowset.AddRow({{u"ZERO", std::u16string(u"z")},
                                       {u"ONE", std::u16string(u"o")},
                                       {u"HOST", std::u16string(u"web01")},
                                       {u"Severity", int32_t{3}},
                                       {u"EventDate", MakeTimestamp(2024, 3, 5, 14, 3, 9)},
                                       {u"RECEIVED", MakeTimestamp(2024, 3, 5, 14, 3, 9)},
                                       {u"MESSAGE", std::u16string(u"disk full")}});
};

TEST_F(TemplateExpansionTest, PlaceholdersOfTheTemplateAreReplacedInOnePass) {
  struct Case {
    const char16_t* text;
    const char16_t* host;  // the HOST field of the row
    const char16_t* message;
    const char16_t* expected;
  };
  const Case cases[] = {
      {u"%HOST% and %HOST%", u"web01", u"m", u"web01 and web01"},
      {u"%host% %Host%", u"web01", u"m", u"%host% %Host%"},
      {u"%ZERO%%ONE%", u"web01", u"m", u"%ZERO%%ONE%"},
      {u"%NOSUCH% %HOST", u"web01", u"m", u"%NOSUCH% %HOST"},
      {u"%HOST%%HOST%", u"a", u"m", u"aa"},
      {u"100% of %HOST%", u"web01", u"m", u"100% of web01"},
      {u"", u"web01", u"m", u""},
      {u"no placeholder here", u"web01", u"m", u"no placeholder here"},
      // What a field puts in is never scanned again, whatever it names.
      {u"[%HOST%]", u"%MESSAGE%", u"disk", u"[%MESSAGE%]"},
      {u"[%MESSAGE%]", u"h", u"%HOST%", u"[%HOST%]"},
      {u"%HOST%", u"%HOST%%HOST%", u"m", u"%HOST%%HOST%"},
      {u"%MESSAGE% by %HOST%", u"web01", u"50% of %SEVERITY%", u"50% of %SEVERITY% by web01"},
      // A percent sign that opens no placeholder stays; the scan goes on after it.
      {u"%%HOST%%", u"a", u"m", u"%a%"},
      {u"% %HOST% %", u"a", u"m", u"% a %"},
      {u"%HOST%SEVERITY%", u"a", u"m", u"aSEVERITY%"},
      {u"%MESSAGE%", u"h", u"Grüße aus 東京 😀 50%", u"Grüße aus 東京 😀 50%"},
  };
  for (const Case& c : cases) {
    rowset.Set(0, u"HOST", std::u16string(c.host));
    rowset.Set(0, u"MESSAGE", std::u16string(c.message));
    EXPECT_EQ(Utf8(Expand(c.text)), Utf8(c.expected)) << Utf8(c.text);
  }
}

TEST_F(TemplateExpansionTest, IntegerFieldsUseTheDisplayValuesOfTheUpperCaseName) {
  struct Case {
    const char16_t* registeredName;  // null: nothing registered
    std::vector<std::u16string> texts;
    int32_t value;
    const char16_t* expected;
  };
  const Case cases[] = {
      {nullptr, {}, 3, u"3"},
      {nullptr, {}, -42, u"-42"},
      {nullptr, {}, std::numeric_limits<int32_t>::min(), u"-2147483648"},
      {u"Severity", {u"a", u"b", u"c", u"Error"}, 3, u"3"},  // mixed case: never found
      {u"SEVERITY", {u"a", u"b", u"c", u"Error"}, 3, u"Error"},
      {u"SEVERITY", {u"a", u"b", u"c", u"Error"}, 4, u"4"},    // beyond the array
      {u"SEVERITY", {u"a", u"b", u"c", u"Error"}, -1, u"-1"},  // below it
      // Index 5 registered on a new name: six entries, the first five empty.
      {u"SEVERITY", {u"", u"", u"", u"", u"", u"Critical"}, 0, u"0"},
      {u"SEVERITY", {u"", u"", u"", u"", u"", u"Critical"}, 4, u"4"},
      {u"SEVERITY", {u"", u"", u"", u"", u"", u"Critical"}, 5, u"Critical"},
  };
  for (const Case& c : cases) {
    templates.displayValues.clear();
    if (c.registeredName != nullptr) templates.displayValues[c.registeredName] = c.texts;
    rowset.Set(0, u"Severity", c.value);
    EXPECT_EQ(Utf8(Expand(u"<%SEVERITY%>")), "<" + Utf8(c.expected) + ">") << c.value;
    EXPECT_EQ(Utf8(GetFieldDisplayValue(&templates, u"severity", c.value)), Utf8(c.expected));
  }
  EXPECT_EQ(GetFieldDisplayValue(nullptr, u"SEVERITY", 7), u"7");
  EXPECT_TRUE(TheWorld().Logged(u"getting display value for SEVERITY, 7", 2));
}

TEST_F(TemplateExpansionTest, DateTimeColumnsAreWrittenAsDateWhenTheirNameSaysDate) {
  // "EventDate" holds "DATE" once upper-cased; "RECEIVED" does not.
  EXPECT_EQ(Utf8(Expand(u"%EVENTDATE% at %RECEIVED%")), "Tuesday, March 05, 2024 at 14:03:09");
  rowset.Set(0, u"EventDate", MakeTimestamp(1999, 12, 31, 23, 59, 59));
  rowset.Set(0, u"RECEIVED", MakeTimestamp(2000, 1, 1, 0, 0, 0));
  EXPECT_EQ(Utf8(Expand(u"%EVENTDATE%|%RECEIVED%")), "Friday, December 31, 1999|00:00:00");
  // The day is carried into the next month as the local-time conversion does.
  rowset.Set(0, u"EventDate", MakeTimestamp(2023, 4, 31, 10, 0, 0));
  EXPECT_EQ(Utf8(Expand(u"%EVENTDATE%")), "Monday, May 01, 2023");
}

TEST_F(TemplateExpansionTest, AFieldThatCannotBeConvertedStopsTheExpansion) {
  // Year 1899 in EVENTDATE: the placeholders before it are replaced, it and
  // those after it stay.
  rowset.Set(0, u"EventDate", MakeTimestamp(1899, 12, 31, 10, 0, 0));
  const char16_t* text = u"%HOST% %SEVERITY% %EVENTDATE% %RECEIVED% %MESSAGE%";
  EXPECT_EQ(Utf8(Expand(text)), "web01 3 %EVENTDATE% %RECEIVED% %MESSAGE%");
  EXPECT_TRUE(TheWorld().Logged(u"Unexpected exception when processing string", 0));

  // Only the fields the template names are read: without EVENTDATE's
  // placeholder nothing fails.
  TheWorld().Reset();
  EXPECT_EQ(Utf8(Expand(u"plain %HOST% %MESSAGE%")), "plain web01 disk full");
  EXPECT_FALSE(TheWorld().Logged(u"Unexpected exception when processing string", 0));

  // A field read that fails: the second text read is MESSAGE's.
  TheWorld().Reset();
  rowset.Set(0, u"EventDate", MakeTimestamp(2024, 3, 5));
  rowset.faults.Reset();
  rowset.faults.FailOn("EventRow.GetFieldText", 2);
  EXPECT_EQ(Utf8(Expand(u"%HOST%/%MESSAGE%")), "web01/%MESSAGE%");
  EXPECT_TRUE(TheWorld().Logged(u"Unexpected exception when processing string", 0));
}

TEST_F(TemplateExpansionTest, PlaceholdersAreFoundInTheColumnsOfEachRowsetLayout) {
  // Two layouts that put HOST and MESSAGE in other places, and one without
  // MESSAGE, taken in turns: each expansion reads its own rowset's columns.
  FakeRowset swapped({{u"ZERO", FieldTypeText}, {u"ONE", FieldTypeText}, {u"MESSAGE", FieldTypeText},
                      {u"HOST", FieldTypeText}});
  swapped.AddRow({{u"MESSAGE", std::u16string(u"m2")}, {u"HOST", std::u16string(u"h2")}});
  FakeRowset hostOnly({{u"ZERO", FieldTypeText}, {u"ONE", FieldTypeText}, {u"HOST", FieldTypeText}});
  hostOnly.AddRow({{u"HOST", std::u16string(u"h3")}});
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Utf8(Expand(u"%HOST%:%MESSAGE%")), "web01:disk full");
    EXPECT_EQ(Utf8(ExpandTemplate(&templates, u"%HOST%:%MESSAGE%", swapped.GetRow(0), &swapped)), "h2:m2");
    EXPECT_EQ(Utf8(ExpandTemplate(&templates, u"%HOST%:%MESSAGE%", hostOnly.GetRow(0), &hostOnly)), "h3:%MESSAGE%");
  }
}

TEST_F(TemplateExpansionTest, AnUnsupportedTypeRemovesItsPlaceholderAndIsLogged) {
  OddTypeRow odd(row, 2, 9);  // HOST answers type 9
  EXPECT_EQ(Utf8(ExpandTemplate(&templates, u"[%HOST%] %MESSAGE%", &odd, &rowset)), "[] disk full");
  const std::vector<std::u16string> texts = TheWorld().LogTexts();
  bool found = false;
  for (size_t i = 0; i + 1 < texts.size(); ++i) {
    if (texts[i] == u"Unsupported field type") {
      EXPECT_EQ(texts[i + 1], u"%%HOST%%");  // the log doubles every '%'
      EXPECT_EQ(TheWorld().logEntries[i].level, 1);
      EXPECT_EQ(TheWorld().logEntries[i + 1].level, 1);
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(TemplateExpansionTest, NullRowOrRowsetGivesTheTemplateUnchanged) {
  EXPECT_EQ(ExpandTemplate(&templates, u"%HOST%", nullptr, &rowset), u"%HOST%");
  EXPECT_EQ(ExpandTemplate(&templates, u"%HOST%", rowset.GetRow(0), nullptr), u"%HOST%");
  EXPECT_TRUE(TheWorld().Logged(u"Row or rowset is null ... failing", 0));
  // A null record only loses the display values.
  EXPECT_EQ(ExpandTemplate(nullptr, u"%HOST% %SEVERITY%", rowset.GetRow(0), &rowset), u"web01 3");
}

TEST_F(TemplateExpansionTest, FormatLocalTime) {
  const std::u16string longPattern(200, u'x');
  EXPECT_EQ(FormatLocalTime(0, u"%Y-%m-%d %H:%M:%S"), u"1970-01-01 09:00:00");
  EXPECT_EQ(FormatLocalTime(0, kDatePattern), u"Thursday, January 01, 1970");
  EXPECT_EQ(FormatLocalTime(0, kTimePattern), u"09:00:00");
  EXPECT_EQ(FormatLocalTime(86399 - 9 * 3600, kTimePattern), u"23:59:59");
  EXPECT_EQ(FormatLocalTime(0, nullptr), u"");
  EXPECT_EQ(FormatLocalTime(0, longPattern.c_str()), u"");  // does not fit in 128
  EXPECT_EQ(FormatLocalTime(0, std::u16string(127, u'x').c_str()), std::u16string(127, u'x'));
  EXPECT_EQ(FormatLocalTime(std::numeric_limits<int64_t>::max(), kTimePattern), u"");
}

}  // namespace
}  // namespace lp
