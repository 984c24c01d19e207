// "; did you mean 'x'?" for a key or a name that is a small typing mistake
// away from one that exists.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include "YamlReader.h"
#include "logicprocessor/common/Distance.h"

namespace lp::settings {

// Suggestions are looked for among this many names at most, so that a file
// of many names and many mistakes stays cheap to check.
inline constexpr size_t kMaxSuggestionCandidates = 2000;

using lp::text::Distance;

template <typename Names>
std::string Suggestion(std::string_view given, const Names& names) {
  std::string best;
  size_t bestDistance = 3;  // suggest only what is at most two edits away
  if (given.size() > 64 || std::size(names) > kMaxSuggestionCandidates) return "";
  for (const auto& name : names) {
    std::string_view candidate(name);
    if (candidate.size() > 64 || candidate.size() + 2 < given.size() || given.size() + 2 < candidate.size()) {
      continue;
    }
    size_t d = Distance(given, candidate);
    if (d < bestDistance) {
      bestDistance = d;
      best = std::string(candidate);
    }
  }
  return best.empty() ? "" : "; did you mean " + Quote(best) + "?";
}

}  // namespace lp::settings
