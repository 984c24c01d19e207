/*
 * Changes TZ and calls tzset so later local-time calls follow it; the two capability answers are
 * constants.
 */
#include <stdlib.h>
#include <time.h>

#include "fakes/TimeZoneVariable.h"

namespace lp::fakes {

void SetTimeZoneVariable(const char* zone) {
  if (zone == nullptr) {
    ::unsetenv("TZ");
  } else {
    ::setenv("TZ", zone, 1);
  }
  ::tzset();
}

bool RuntimeFollowsZoneRules() { return true; }

bool RuntimeRepresentsTimesBefore1970() { return true; }

}  // namespace lp::fakes
