// Starting a program without waiting for it, and learning later how it ended.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lp::platform {

// The answer of a launch: whether the program started and, when it did not,
// the system error number.
struct LaunchResult {
  bool started = false;
  int error = 0;
};

struct LaunchOptions {
  // Seconds the program may run; then it is asked to end (SIGTERM on POSIX,
  // TerminateProcess on Windows). 0: no limit.
  int32_t timeoutSeconds = 0;
  // Seconds between SIGTERM and SIGKILL (POSIX).
  int32_t graceSeconds = 5;
  // True: the start of what the program writes on standard error comes back
  // in ProgramEnd::errors; false: its standard error is the null device.
  bool captureErrors = true;
};

// How a started program ended.
struct ProgramEnd {
  bool signalled = false;  // POSIX: `code` is the signal that ended it
  int32_t code = 0;        // the exit status, or the signal number
  bool timedOut = false;   // it was asked to end because of its timeout
  bool lost = false;       // the watch ended without an answer: code unknown
  std::string errors;      // the start of its standard error, as written
  uint64_t errorsDropped = 0;  // bytes of standard error beyond `errors`
};

struct ProgramWatchState;

// A started program, watched until its end is known. Destroying a watch stops
// watching, never the program (which still ends at its timeout).
class ProgramWatch {
 public:
  ProgramWatch();
  ~ProgramWatch();
  ProgramWatch(ProgramWatch&&) noexcept;
  ProgramWatch& operator=(ProgramWatch&&) noexcept;
  ProgramWatch(const ProgramWatch&) = delete;
  ProgramWatch& operator=(const ProgramWatch&) = delete;

  // Whether a program is watched and its end not known yet.
  bool Active() const;
  // Takes what has arrived, without waiting. True once the end is known:
  // `end` is filled and the watch is no longer active. Windows: asks the
  // program to end when its timeout has passed. Never raises.
  bool Poll(ProgramEnd& end) noexcept;

 private:
  friend LaunchResult Launch(std::u16string_view, const std::vector<std::u16string>&,
                             const LaunchOptions&, ProgramWatch&) noexcept;
  std::unique_ptr<ProgramWatchState> state_;
};

// Starts `program` with `arguments`, in the current directory, and returns
// once it runs (or could not be started). `program` is the file to start as
// it is written (searched on PATH when it holds no '/'); each argument reaches
// it as one argument, exactly: no shell takes part, so ";", "|" or "$(...)"
// are text. Standard input and output are the null device, standard error as
// `options` says; nothing else of the caller is inherited: signal
// dispositions and mask are the defaults, and no descriptor (handle) beyond
// the standard ones is open in it. `watch` then follows the program.
// POSIX (LaunchPosix.cpp): the program is started and watched by
// logicprocessor-supervise (beside the library, or in logicprocessor/ beside
// it), itself started through a short-lived intermediate: neither is a
// child of this process, so nothing is left to reap and the caller's own
// children are never touched. The supervisor enforces the timeout.
// Windows (LaunchWindows.cpp): CreateProcessW with the null device and a pipe
// as standard handles; the timeout is enforced when the watch is polled.
// Errors: EINVAL (ERROR_INVALID_PARAMETER) for a text holding U+0000; the
// error of the failed start otherwise (ENOENT / ERROR_FILE_NOT_FOUND for a
// program that does not exist, EACCES for one that cannot be executed).
// Never raises.
LaunchResult Launch(std::u16string_view program, const std::vector<std::u16string>& arguments,
                    const LaunchOptions& options, ProgramWatch& watch) noexcept;

// The program that watches launched programs (POSIX), empty elsewhere; where
// Launch looks for it.
std::string SupervisorPath();

}  // namespace lp::platform
