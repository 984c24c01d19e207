// How many cores this process may run on: the CPUs of its affinity mask
// (taskset, cgroup cpusets), which std::thread::hardware_concurrency ignores.
#pragma once

#include <cstddef>

namespace lp::host {

// At least 1.
size_t CoresAvailable();

}  // namespace lp::host
