// What the configuration in force says, in a form to show people: each
// listed computer with its rules in the order they are tried, and the
// defaults for every computer the file does not list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "logicprocessor/Export.h"

namespace lp::settings {

struct RuleSummary {
  std::string name;
  std::string kind;          // "syslog" or "w3c"
  int32_t alertLevel = 0;
  std::string filter;
  int32_t thresholdCount = 0;     // 0: no threshold
  int32_t thresholdInterval = 0;  // seconds
  std::string scheduleMode;  // "always", "in" or "outside" the computer's week
};

struct ComputerSummary {
  std::string name;          // empty for the defaults of unlisted computers
  bool enabled = true;
  bool acceptsSyslog = true;
  bool acceptsW3c = true;
  std::string schedule;      // the weekly schedule as the engine reads it
  std::vector<RuleSummary> rules;  // syslog rules, then W3C rules, each in order
};

struct ConfigurationSummary {
  std::string file;          // empty when the configuration came from a text
  std::vector<ComputerSummary> computers;  // file order, the defaults last
};

// The configuration in force (loaded as the settings objects load it).
// Raises std::runtime_error when none is and none can be loaded.
LP_COMPONENT_API ConfigurationSummary DescribeConfiguration();

}  // namespace lp::settings
