// The module's processors by id, with the id counter and the initialisation
// count. All of it is guarded by RegistryLock().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

namespace lp {

class LogicProcessorInst;

// The number of ids: every lookup uses the low 16 bits of the id it is given.
inline constexpr uint32_t kProcessorIdCount = 0x10000;

struct ProcessorRegistry {
  // Owns the processors; each ends with its Release.
  std::unordered_map<uint16_t, LogicProcessorInst*> processors;
};

struct RegistryState {
  std::unique_ptr<ProcessorRegistry> registry;  // present between init and the last shutdown
  int32_t initCount = 0;                        // +1 per init, -1 per shutdown, no floor
  uint16_t idCounter = 0;                       // for the life of the library; wraps

  // Advances the counter to the next id that no registered processor holds
  // and answers it; none when all ids are taken (the counter is then left as
  // it was). Needs a registry.
  std::optional<uint16_t> NextFreeId();
};

// The module's registry state. Lock RegistryLock() around every use.
RegistryState& Registry();

}  // namespace lp
