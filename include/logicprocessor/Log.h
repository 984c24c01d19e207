// The logging library: the diagnostic CSV log.
//
// Conventions:
//  1. Text is UTF-16 (char16_t).
//  2. None of these functions raises; failures are reported through results.
//  3. Every function may be called from several threads at once when the log
//     was opened with the Locking option set to 1.
#pragma once

#include <cstdint>

#include "logicprocessor/Export.h"

// Severities of log entries.
inline constexpr int32_t kLogSeverityError = 1;
inline constexpr int32_t kLogSeverityInformation = 3;

extern "C" {
// Opens a log. `handle` receives the handle of the log. `options` lists the
// option names, each preceded by '%' and followed by ';', for example
// u"%Source; %Locking; %CSV Log Path; %Output Type; %CSV Limit;". One value
// follows for each name, in the list's order:
//   Source        const char16_t*  the source column of every entry
//   Locking       int32_t          1: writers of several threads are serialised
//   CSV Log Path  const char16_t*  the file
//   Output Type   int32_t          2: CSV file
//   CSV Limit     int32_t          size in bytes after which the file is rotated
// Returns nonzero when the log is open, 0 when it is not (a directory that
// does not exist or cannot be written, an unknown option).
LP_COMPONENT_API int32_t OpenLog(int32_t* handle, const char16_t* options, ...);

// Sets the log level of `handle`: 3 keeps every entry, 1 only entries of
// severity 1 (errors).
LP_COMPONENT_API void SetLogLevel(int32_t handle, int32_t level);

// Appends one entry. `format` is read as a printf format with an empty
// argument list: "%%" prints "%", any other conversion is written as it
// stands, and no argument is ever read (callers pass none).
LP_COMPONENT_API void WriteLogEntry(int32_t handle, int32_t level, int32_t severity,
                                    int32_t category, int32_t eventId, const char16_t* format,
                                    ...);

// Whether an entry of `severity` would be kept by the log `handle` at its
// current level: 1 or 0. Lets callers skip formatting entries nobody keeps.
LP_COMPONENT_API int32_t IsLogEntryKept(int32_t handle, int32_t severity);
}
