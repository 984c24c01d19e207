/*
 * Looks up a computer's settings by name, and the computer that a source text stands for, in
 * tables that the lookups only read.
 */
#include "Snapshot.h"

namespace lp::settings {

const ComputerSettings& Snapshot::Find(std::u16string_view computer) const {
  auto it = byName.find(computer);
  return it == byName.end() ? unlisted : *it->second;
}

const char16_t* Snapshot::Resolve(std::u16string_view source) const {
  if (auto it = bySource.find(source); it != bySource.end()) return it->second->name.c_str();
  // Parsing is skipped when no range could match.
  if (!ranges.empty()) {
    if (auto address = ParseAddress(source)) {
      for (const auto& entry : ranges) {
        if (entry.range.Contains(*address)) return entry.computer->name.c_str();
      }
    }
  }
  if (hasUnknownSourceComputer) return unknownSourceComputer.c_str();
  return u"";
}

}  // namespace lp::settings
