// The hash of a key of a keyed threshold or suppression (src/matching/KeyTable.h).
#pragma once

#include <cstdint>
#include <string_view>

namespace lp {

// Mixes the key's texts with a seed chosen at random when the process
// starts, so that the keys that collide differ from run to run and cannot be
// chosen in advance by whoever writes the logs.
uint64_t KeyHash(std::u16string_view key);

}  // namespace lp
