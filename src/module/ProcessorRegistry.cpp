#include "module/ProcessorRegistry.h"

namespace lp {

std::optional<uint16_t> RegistryState::NextFreeId() {
  if (registry->processors.size() >= kProcessorIdCount) {
    return std::nullopt;
  }
  // A free id exists, so this ends within 65536 steps.
  uint16_t id = idCounter;
  do {
    ++id;
  } while (registry->processors.count(id) != 0);
  idCounter = id;
  return id;
}

RegistryState& Registry() {
  static constinit RegistryState state;
  return state;
}

}  // namespace lp
