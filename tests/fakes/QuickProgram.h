// A program of the system for command tests that only need a launch to
// succeed: it ends at once, whatever its arguments.
#pragma once

#include <string>

namespace lp::fakes {

// Its full path: /bin/true on POSIX, hostname.exe of the system folder on
// Windows.
std::u16string QuickProgram();

}  // namespace lp::fakes
