// The place of a YAML node in its text, for messages: 1-based line and
// column, and 1:1 for a node without a place (the empty document).
#pragma once

#include <yaml-cpp/yaml.h>

#include <algorithm>

#include "ConfigOutline.h"

namespace lp::tools {

inline Place PlaceOf(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  return {std::max(1, mark.line + 1), std::max(1, mark.column + 1)};
}

}  // namespace lp::tools
