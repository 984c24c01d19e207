// Fake of the logging library: OpenLog, SetLogLevel, WriteLogEntry and
// IsLogEntryKept.
//
// How tests drive it: TheWorld().openLogResult is what OpenLog answers (0: the
// open failed; FailOn("OpenLog", n) makes the nth open answer 0 too); when
// the open succeeds it writes TheWorld().logHandle to the handle. Every open is
// kept in TheWorld().openLogCalls with the option list and each option's value
// (Source and CSV Log Path read as texts, the others as 32-bit integers; an
// unknown option stops the reading and makes the open answer 0). SetLogLevel
// calls are kept in setLogLevelCalls and set TheWorld().logLevel, which
// IsLogEntryKept follows: level 3 keeps every severity, level 1 only
// severity 1, any other level none. WriteLogEntry keeps handle, level,
// severity, category, event id, the format text as handed over and the thread
// in TheWorld().logEntries (with recordLogEntries false it only counts, in
// logEntriesWritten). keptQueries counts IsLogEntryKept calls. Nothing here
// raises, as the contract says; log calls are not journaled.
#pragma once

#include "fakes/FakeWorld.h"
#include "logicprocessor/Log.h"
