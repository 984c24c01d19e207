// How far one name is from another, for "did you mean ...?" hints.
#pragma once

#include <cstddef>
#include <string_view>

namespace lp::text {

// Levenshtein distance between two texts (bytes).
size_t Distance(std::string_view a, std::string_view b);

}  // namespace lp::text
