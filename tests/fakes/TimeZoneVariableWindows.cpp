#include <stdlib.h>
#include <time.h>

#include "fakes/TimeZoneVariable.h"

namespace lp::fakes {

void SetTimeZoneVariable(const char* zone) {
  // An empty value removes the variable.
  _putenv_s("TZ", zone == nullptr ? "" : zone);
  _tzset();
}

bool RuntimeFollowsZoneRules() { return false; }

bool RuntimeRepresentsTimesBefore1970() { return false; }

}  // namespace lp::fakes
