// Paths of the platform.
#pragma once

#include <string_view>

namespace lp::platform {

// The separator between a directory and a file name: "/" on POSIX, "\" on
// Windows.
std::u16string_view PathSeparator() noexcept;

}  // namespace lp::platform
