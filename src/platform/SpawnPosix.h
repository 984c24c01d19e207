// Starting a program detached from this process (POSIX): the launch of the
// supervisor that then starts and watches each command.
#pragma once

#include "platform/Launch.h"

namespace lp::platform {

// The descriptor the supervisor writes its records on.
inline constexpr int kReportDescriptor = 3;

// Starts `file` through a short-lived intermediate process: the intermediate
// spawns the program and ends at once, and this process reaps the
// intermediate (by its pid only), so the program is adopted by the system and
// never becomes a zombie of the host. Everything the intermediate uses is
// prepared before it starts: it only spawns, writes the answer and exits.
// `reportDescriptor` becomes descriptor kReportDescriptor in the program;
// every other descriptor beyond the standard ones is closed, the standard
// ones are the null device, and signal dispositions and mask are the
// defaults. Answers the error number of a failed start.
LaunchResult SpawnDetached(const char* file, char* const* argv, int reportDescriptor);

}  // namespace lp::platform
