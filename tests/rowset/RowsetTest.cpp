/*
 * Checks the in-memory batch of event rows that a host fills and an engine reads. The host side
 * goes through Rowset and Row: it looks up column indexes, adds rows and sets typed fields. The
 * engine side gets the same rows as EventRow pointers, reads them by index or name and writes
 * results back. The tests pin down which exception a wrong call raises, what the layout id depends
 * on, how discarded rows are counted, and that a cleared rowset takes a second batch without
 * allocating.
 */
#include "logicprocessor/rowset/Rowset.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "fakes/CountingAllocator.h"
#include "logicprocessor/rowset/Columns.h"

namespace {

using lp::rowset::Column;
using lp::rowset::Row;
using lp::rowset::Rowset;

// Month, day, hour, minute and second all differ, so a getter that mixes up two of them fails; the
// date is a leap day.
constexpr EventTimestamp kStamp{2024, 2, 29, 23, 59, 58, 123456789};

TEST(RowsetTest, FieldsReadBackByIndexAndName) {
  Rowset rowset(lp::rowset::SyslogColumns());
  ASSERT_EQ(rowset.GetColumnCount(), 17);
  const int32_t message = rowset.GetColumnIndex(u"MESSAGE");
  const int32_t severity = rowset.GetColumnIndex(u"SEVERITY");
  const int32_t date = rowset.GetColumnIndex(u"DATE");
  ASSERT_EQ(message, 12);
  // An index lookup answers -1 for an unknown or null name, whereas the by-name field accessors
  // throw for the same input.
  EXPECT_EQ(rowset.GetColumnIndex(u"NO_SUCH"), -1);
  EXPECT_EQ(rowset.GetColumnIndex(nullptr), -1);

  Row& row = rowset.AddRow();
  const std::u16string text(u"caf\u00e9 \u65e5\u672c \U0001F600 'q' \"d\" \\ a\0b", 22);
  row.SetText(message, text);
  row.SetInteger(severity, -7);
  row.SetTimestamp(date, kStamp);

  EventRow* read = rowset.GetRow(0);
  // AddRow and GetRow hand out the same object, so what is set through Row is visible through
  // EventRow without a copy.
  EXPECT_EQ(read, &row);
  EXPECT_EQ(read->GetFieldType(message), FieldTypeText);
  EXPECT_EQ(read->GetFieldType(severity), FieldTypeInteger);
  EXPECT_EQ(read->GetFieldType(date), FieldTypeDateTime);
  // Lengths count UTF-16 units: U+1F600 is a surrogate pair and adds two.
  EXPECT_EQ(read->GetFieldTextLength(message), static_cast<int32_t>(text.size()));
  EXPECT_EQ(std::u16string(read->GetFieldText(message), text.size()), text);
  // A terminator follows the text, just past its reported length. Building a string from the bare
  // pointer, as done below for RULE_NAME, relies on it.
  EXPECT_EQ(read->GetFieldText(message)[text.size()], u'\0');
  EXPECT_EQ(read->GetFieldInteger(severity), -7);
  EventTimestamp t = read->GetFieldTimestampByName(u"DATE");
  EXPECT_EQ(t.year, 2024);
  EXPECT_EQ(t.fraction, 123456789u);
  // The one stored timestamp can also be read as a date alone or a time alone.
  EventDate d = read->GetFieldDateByName(u"DATE");
  EXPECT_EQ(d.year, 2024);
  EXPECT_EQ(d.month, 2);
  EXPECT_EQ(d.day, 29);
  EventTime tm = read->GetFieldTimeByName(u"DATE");
  EXPECT_EQ(tm.hour, 23);
  EXPECT_EQ(tm.minute, 59);
  EXPECT_EQ(tm.second, 58);

  // What the engine writes is what the archive later reads.
  read->SetFieldTextByName(u"RULE_NAME rule", u"RULE_NAME");
  read->SetFieldIntegerByName(4, u"PC_ALERT_LEVEL");
  EXPECT_EQ(std::u16string(read->GetFieldTextByName(u"RULE_NAME")), u"RULE_NAME rule");
  EXPECT_EQ(read->GetFieldInteger(rowset.GetColumnIndex(u"PC_ALERT_LEVEL")), 4);
  // Untouched fields of a new row are empty / zero.
  EXPECT_EQ(std::u16string(read->GetFieldTextByName(u"PROGRAM")), u"");
  EXPECT_EQ(read->GetFieldInteger(rowset.GetColumnIndex(u"FACILITY")), 0);
  EXPECT_EQ(std::u16string(read->GetColumnName(4)), u"SOURCE_COMPUTER");
  EXPECT_EQ(read->GetColumnCount(), 17);
}

TEST(RowsetTest, ErrorsCarryTheirKind) {
  // Valid columns are 0 to 2 and the only row is 0, so column 3, column -1, row 1 and row -1 are
  // the nearest values outside.
  Rowset rowset({{u"T", FieldTypeText}, {u"I", FieldTypeInteger}, {u"D", FieldTypeDateTime}});
  Row& row = rowset.AddRow();
  EventRow* r = &row;
  struct Case {
    const char* what;
    std::function<void()> call;
    bool outOfRange;  // else invalid_argument
  };
  // A name that doesn't exist counts as a bad argument, like a null or a type mismatch; only
  // numeric positions give out_of_range.
  const Case cases[] = {
      {"text by missing name", [&] { r->GetFieldTextByName(u"X"); }, false},
      {"null name", [&] { r->GetFieldTextByName(nullptr); }, false},
      {"set missing name", [&] { r->SetFieldTextByName(u"v", u"X"); }, false},
      {"set null text", [&] { r->SetFieldTextByName(nullptr, u"T"); }, false},
      {"integer by missing name", [&] { r->SetFieldIntegerByName(1, u"X"); }, false},
      {"time by missing name", [&] { r->GetFieldTimeByName(u"X"); }, false},
      {"text of integer", [&] { r->GetFieldText(1); }, false},
      {"integer of text", [&] { r->GetFieldInteger(0); }, false},
      {"timestamp of text", [&] { r->GetFieldTimestamp(0); }, false},
      {"date of integer", [&] { r->GetFieldDateByName(u"I"); }, false},
      {"set text into integer", [&] { r->SetFieldTextByName(u"1", u"I"); }, false},
      {"set integer into text", [&] { r->SetFieldIntegerByName(1, u"T"); }, false},
      {"host sets integer into date", [&] { row.SetInteger(2, 1); }, false},
      {"host sets text into integer", [&] { row.SetText(1, u"x"); }, false},
      {"column -1", [&] { r->GetFieldType(-1); }, true},
      {"column 3", [&] { r->GetFieldText(3); }, true},
      {"host column 3", [&] { row.SetTimestamp(3, kStamp); }, true},
      {"column name 3", [&] { rowset.GetColumnName(3); }, true},
      {"column type -1", [&] { rowset.GetColumnType(-1); }, true},
      {"row 1", [&] { rowset.GetRow(1); }, true},
      {"row -1", [&] { rowset.GetRow(-1); }, true},
      {"discard row 1", [&] { rowset.DiscardRow(1); }, true},
      {"is discarded row 5", [&] { rowset.IsRowDiscarded(5); }, true},
  };
  for (const Case& c : cases) {
    // The two exception types are siblings under std::logic_error, so neither check accepts the
    // other kind.
    if (c.outOfRange) {
      EXPECT_THROW(c.call(), std::out_of_range) << c.what;
    } else {
      EXPECT_THROW(c.call(), std::invalid_argument) << c.what;
    }
  }
  // Failed writes change nothing.
  EXPECT_EQ(std::u16string(r->GetFieldText(0)), u"");
  EXPECT_EQ(r->GetFieldInteger(1), 0);
}

TEST(RowsetTest, BadColumnListsAreRefused) {
  // The name alone makes a duplicate: differing types don't save it.
  EXPECT_THROW(Rowset({{u"A", FieldTypeText}, {u"A", FieldTypeInteger}}), std::invalid_argument);
  EXPECT_THROW(Rowset({{u"", FieldTypeText}}), std::invalid_argument);
  EXPECT_THROW(Rowset({{u"A", static_cast<FieldType>(2)}}), std::invalid_argument);
}

TEST(RowsetTest, LayoutIdFollowsTheColumnList) {
  Rowset a(lp::rowset::SyslogColumns());
  Rowset b(lp::rowset::SyslogColumns());
  Rowset w3c(lp::rowset::W3cColumns());
  Rowset ab({{u"A", FieldTypeText}, {u"B", FieldTypeText}});
  Rowset ba({{u"B", FieldTypeText}, {u"A", FieldTypeText}});
  Rowset abInt({{u"A", FieldTypeText}, {u"B", FieldTypeInteger}});
  Rowset ab2({{u"A", FieldTypeText}, {u"B", FieldTypeText}});
  // The id is read from a row, so every call adds one to the rowset it is given.
  auto id = [](Rowset& r) { return r.AddRow().GetLayoutId(); };
  EXPECT_EQ(id(a), id(b));
  EXPECT_EQ(id(ab), id(ab2));
  EXPECT_NE(id(a), id(w3c));
  // Same columns in another order give another id; the next check does the same for a changed
  // type.
  EXPECT_NE(id(ab), id(ba));
  EXPECT_NE(id(ab), id(abInt));
}

TEST(RowsetTest, DiscardsAndArchiveDoneAreCounted) {
  Rowset rowset({{u"T", FieldTypeText}});
  for (int i = 0; i < 4; ++i) rowset.AddRow();
  rowset.DiscardRow(1);
  rowset.DiscardRow(3);
  // Discarding a row twice counts once: 4 rows less rows 1 and 3 leave 2 kept, while GetRowCount
  // still says 4.
  rowset.DiscardRow(3);
  EXPECT_FALSE(rowset.IsRowDiscarded(0));
  EXPECT_TRUE(rowset.IsRowDiscarded(1));
  EXPECT_TRUE(rowset.IsRowDiscarded(3));
  EXPECT_EQ(rowset.GetRowCount(), 4);
  EXPECT_EQ(rowset.GetKeptRowCount(), 2);
  EXPECT_EQ(rowset.GetArchiveDoneCount(), 0);
  rowset.ArchiveDone();
  EXPECT_EQ(rowset.GetArchiveDoneCount(), 1);
}

TEST(RowsetTest, ClearReusesRowsAndStorage) {
  Rowset rowset(lp::rowset::W3cColumns());
  const int32_t message = rowset.GetColumnIndex(u"MESSAGE");
  const int32_t status = rowset.GetColumnIndex(u"SC_STATUS");
  const int32_t date = rowset.GetColumnIndex(u"DATE");
  const std::u16string line(200, u'x');
  // Both batches run this same code, so the second needs no more rows or text space than the first
  // left behind.
  auto fill = [&] {
    for (int i = 0; i < 1000; ++i) {
      Row& row = rowset.AddRow();
      row.SetText(message, line);
      row.SetInteger(status, i);
      row.SetTimestamp(date, kStamp);
    }
    // What the engine does: read by index and by name, write the event id.
    long sum = 0;
    for (int32_t i = 0; i < rowset.GetRowCount(); ++i) {
      EventRow* row = rowset.GetRow(i);
      // Over 1000 rows the sum is 499500 from the statuses, 200000 from the lengths, 120000 from
      // the 'x' characters and 29000 from the days: 848500.
      sum += row->GetFieldInteger(status) + row->GetFieldTextLength(message);
      sum += row->GetFieldTextByName(u"MESSAGE")[0];
      sum += row->GetFieldTimestampByName(u"DATE").day;
      row->SetFieldTextByName(u"0123456789ABCDEF0123456789ABCDEF", u"VOQ_ID");
    }
    rowset.DiscardRow(7);
    rowset.ArchiveDone();
    return sum;
  };
  EXPECT_GT(fill(), 0);
  EventRow* first = rowset.GetRow(0);
  // Clear also resets the archive-done count, which fill had raised to 1.
  rowset.Clear();
  EXPECT_EQ(rowset.GetRowCount(), 0);
  EXPECT_EQ(rowset.GetArchiveDoneCount(), 0);

  // A reused row starts empty and not discarded.
  Row& again = rowset.AddRow();
  // Only the address is compared: the first row added after Clear is the object that was row 0
  // before.
  EXPECT_EQ(&again, first);
  EXPECT_EQ(again.GetFieldTextLength(message), 0);
  EXPECT_EQ(again.GetFieldInteger(status), 0);
  EXPECT_EQ(again.GetFieldTimestamp(date).year, 0);
  EXPECT_FALSE(rowset.IsRowDiscarded(0));
  // Drops the row just added, so that the next fill again ends at 1000 rows and not 1001.
  rowset.Clear();

  // Second batch: filling and reading by index and by name allocate nothing.
  lp::testing::CountAllocations(true);
  long sum = fill();
  // Switching the counter off yields the count. The sum is checked afterwards, which keeps the
  // test's own checks out of the counted stretch.
  EXPECT_EQ(lp::testing::CountAllocations(false), 0u);
  EXPECT_GT(sum, 0);
  // 1000 rows less row 7, which fill discards; the first batch's discard is not carried over.
  EXPECT_EQ(rowset.GetKeptRowCount(), 999);
}

}  // namespace
