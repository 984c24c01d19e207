// Value types shared by the core and every component.
#pragma once

#include <cstdint>


// Field type codes of an event row (EventRow::GetFieldType).
enum FieldType : int32_t {
  FieldTypeInteger = 1,   // signed 32-bit, read with GetFieldInteger
  FieldTypeDateTime = 5,  // EventTimestamp, read with GetFieldTimestamp
  FieldTypeText = 6,      // UTF-16 text, read with GetFieldText
};

// A calendar date as a row carries it.
struct EventDate {
  int16_t year;
  uint16_t month;  // 1 to 12
  uint16_t day;    // 1 to 31
};

// A time of day as a row carries it.
struct EventTime {
  uint16_t hour;    // 0 to 23
  uint16_t minute;  // 0 to 59
  uint16_t second;  // 0 to 59
};

// A date-time record, 16 bytes. Rows carry local time; the monitor reports
// carry the local time of the report.
struct EventTimestamp {
  int16_t year;
  uint16_t month;
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint32_t fraction;  // billionths of a second
};

static_assert(sizeof(EventTimestamp) == 16, "EventTimestamp is a 16-byte record");

// Processor kinds: 1 is syslog, any other value is the W3C extended log format.
inline constexpr int32_t kProcessorKindSyslog = 1;
inline constexpr int32_t kProcessorKindW3c = 2;

// Schedule modes, as RuleDefinition::GetNotMode answers them: tried always,
// only inside the computer's weekly schedule, only outside it (any value
// other than 1 and 2 reads as always).
inline constexpr int32_t kNotModeAlways = 0;
inline constexpr int32_t kNotModeInSchedule = 1;
inline constexpr int32_t kNotModeOutsideSchedule = 2;
