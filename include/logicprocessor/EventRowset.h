// The event rowset: one batch of event rows, filled by the host, marked by the
// core, stored by the archive.
//
// Conventions of this contract:
//  1. Text is UTF-16 (char16_t). Texts passed in are copied before the call
//     returns; texts returned point into the rowset and stay valid until the
//     field is written again, the row is changed, or the rowset is destroyed,
//     whichever comes first. Callers copy what they keep.
//  2. A rowset and its rows are used by one thread at a time.
//  3. Failures are raised as C++ exceptions derived from std::exception:
//     std::out_of_range for a column or row index outside the rowset,
//     std::invalid_argument for a field name that is not a column or a value
//     of the wrong type for the column.
//  4. Nothing is ever returned as null unless said.
#pragma once

#include <cstdint>

#include "logicprocessor/Types.h"

class EventRowset;

// One event row. Rows are owned by their rowset.
class EventRow {
 public:
  EventRow(const EventRow&) = delete;
  EventRow& operator=(const EventRow&) = delete;

  // Type code (FieldType) of the field in `column`.
  virtual int32_t GetFieldType(int32_t column) = 0;
  // Text of a text field. Raises std::invalid_argument when the field is not text.
  virtual const char16_t* GetFieldText(int32_t column) = 0;
  // Text of the text field named `name`.
  virtual const char16_t* GetFieldTextByName(const char16_t* name) = 0;
  // Time-of-day part of the date-time field named `name`.
  virtual EventTime GetFieldTimeByName(const char16_t* name) = 0;
  // Date part of the date-time field named `name`.
  virtual EventDate GetFieldDateByName(const char16_t* name) = 0;
  // The date-time field in `column`.
  virtual EventTimestamp GetFieldTimestamp(int32_t column) = 0;
  // The date-time field named `name`.
  virtual EventTimestamp GetFieldTimestampByName(const char16_t* name) = 0;
  // The integer field in `column`.
  virtual int32_t GetFieldInteger(int32_t column) = 0;
  // Writes `text` (copied) into the text field named `name`.
  virtual void SetFieldTextByName(const char16_t* text, const char16_t* name) = 0;
  // Writes `value` into the integer field named `name`.
  virtual void SetFieldIntegerByName(int32_t value, const char16_t* name) = 0;

  // Operations beyond what the core calls: for filters, the archive and hosts.

  // Length in UTF-16 code units of the text field in `column` (a text may hold
  // U+0000, so its length is not always where the first zero stands).
  virtual int32_t GetFieldTextLength(int32_t column) = 0;
  // Column index of the field named `name`, or -1 when the rowset has no such column.
  virtual int32_t GetColumnIndex(const char16_t* name) = 0;
  // A token that is equal for rows whose rowsets have the same column names and
  // types in the same order. Filters resolve field names to columns once per
  // token instead of once per row.
  virtual uint64_t GetLayoutId() = 0;
  // Number of columns of the row's rowset.
  virtual int32_t GetColumnCount() = 0;
  // Name of column `column`; valid as long as the rowset.
  virtual const char16_t* GetColumnName(int32_t column) = 0;

 protected:
  EventRow() = default;
  ~EventRow() = default;
};

// One batch of events.
class EventRowset {
 public:
  EventRowset(const EventRowset&) = delete;
  EventRowset& operator=(const EventRowset&) = delete;

  // Leaves row `row` out of what the archive stores. Other rows keep their indexes.
  virtual void DiscardRow(int32_t row) = 0;
  // Number of rows, discarded rows included.
  virtual int32_t GetRowCount() = 0;
  // Row `row`, owned by the rowset; the pointer stays valid until the rowset
  // is destroyed or rows are added.
  virtual EventRow* GetRow(int32_t row) = 0;
  // Number of columns; the same for every row.
  virtual int32_t GetColumnCount() = 0;
  // Name of column `column`; valid as long as the rowset.
  virtual const char16_t* GetColumnName(int32_t column) = 0;
  // Called once, last, after the batch has been handed to the archive (also
  // when storing failed). Not called for a batch without rows.
  virtual void ArchiveDone() = 0;

  // Operations beyond what the core calls: for the archive and hosts.

  // Whether DiscardRow was called for `row`.
  virtual bool IsRowDiscarded(int32_t row) = 0;
  // Type code (FieldType) of column `column`, the same for every row.
  virtual int32_t GetColumnType(int32_t column) = 0;
  // Column index of `name`, or -1.
  virtual int32_t GetColumnIndex(const char16_t* name) = 0;

 protected:
  EventRowset() = default;
  ~EventRowset() = default;
};
