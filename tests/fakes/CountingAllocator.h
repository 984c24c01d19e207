// Counts the allocations of this thread, for tests that show that a path
// allocates nothing.
#pragma once

#include <cstddef>

namespace lp::testing {

// Starts (`on`) or stops counting; returns the allocations counted since the
// previous call, and starts the count again from zero.
size_t CountAllocations(bool on);

}  // namespace lp::testing
