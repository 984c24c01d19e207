// Puts the process in a time zone for the life of the object.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "fakes/TimeZoneVariable.h"

namespace lp::testing {

// The rule of Europe/Berlin written out, so no zone database is needed.
inline constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
inline constexpr const char* kUtc = "UTC";

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    Set(zone);
  }
  ~ScopedTimeZone() { previous_ ? Set(previous_->c_str()) : Unset(); }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  static void Set(const char* zone) { fakes::SetTimeZoneVariable(zone); }

 private:
  static void Unset() { fakes::SetTimeZoneVariable(nullptr); }
  std::optional<std::string> previous_;
};

}  // namespace lp::testing
