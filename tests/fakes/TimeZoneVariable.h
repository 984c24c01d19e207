// Setting the TZ variable of the process for a test, and making the C
// runtime's local-time functions follow it.
#pragma once

namespace lp::fakes {

// Sets TZ to `zone` (removes it when `zone` is null) and calls tzset.
// POSIX zones with rules ("CET-1CEST,M3.5.0,M10.5.0/3") are understood on
// Linux only; Windows' runtime reads "NNN[+|-]hh[:mm[:ss]][DDD]".
void SetTimeZoneVariable(const char* zone);

// Whether the C runtime applies the summer-time rules written in a POSIX zone
// text: Linux does; Windows' runtime reads no rules part.
bool RuntimeFollowsZoneRules();

// Whether the C runtime's 64-bit mktime represents times before 1970: Linux
// does; Windows' answers -1 for them.
bool RuntimeRepresentsTimesBefore1970();

}  // namespace lp::fakes
