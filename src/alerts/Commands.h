// The commands of fired rules: a rule's command line split once, the launch
// a firing asks for with its placeholders filled, and the launch itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logicprocessor/EventRowset.h"
#include "logicprocessor/RulesSettings.h"
#include "alerts/CommandLine.h"
#include "platform/Launch.h"
#include "processor/AlertTemplates.h"

namespace lp {

// What became of the launches one computer's rules asked for; the monitor
// report of the computer takes the counts (exchanging them for 0). Shared
// with the launches that still wait, so a late answer is never lost.
struct CommandTally {
  std::atomic<uint32_t> launched{0};  // started
  std::atomic<uint32_t> failed{0};    // could not be started
  std::atomic<uint32_t> refused{0};   // refused by the limits, never started
  std::atomic<uint32_t> timedOut{0};  // ended because of their timeout
};

// One launch a firing asked for.
struct PendingCommand {
  std::u16string line;  // as configured, for the log
  std::u16string rule;  // whose limits apply
  std::u16string program;
  std::vector<std::u16string> arguments;  // placeholders filled
  int error = 0;                          // from CommandLine::error
  CommandLimits limits{0, 1, 0, 0};
  std::shared_ptr<CommandTally> tally;  // may be null
};

// The launch of `line` for a firing of `rule` on `row`, its arguments filled
// by FillArguments.
PendingCommand MakePendingCommand(const CommandLine& line, std::u16string_view rule,
                                  const CommandLimits& limits, std::shared_ptr<CommandTally> tally,
                                  const AlertTemplates* record, EventRow* row, EventRowset* rowset);

// Launches `command` now, with no limit but its timeout, and logs the outcome
// at level 0: the whole line when it started, the program and the system
// error number when it did not. `watch` follows the program. Never raises.
platform::LaunchResult LaunchCommand(const PendingCommand& command, bool captureErrors,
                                     platform::ProgramWatch& watch);

// LaunchCommand of `commandLine` (no rule, no placeholder filled, no timeout),
// nobody watching the program. Never raises.
void RunCommand(std::u16string_view commandLine);

// Hands every launch of `pendingCommands` to the command gate, in order, each
// at most once, and empties the list (its storage released). Never raises:
// when a failure outside a single launch stops the run, it is logged, the
// launches already handed over leave the list and the others stay queued for
// the next run.
void RunCommands(std::vector<PendingCommand>& pendingCommands);

// RunCommands with `submit` in place of the gate, for tests that make a
// single launch fail in ways the gate itself never does.
void RunCommands(std::vector<PendingCommand>& pendingCommands, void (*submit)(PendingCommand&& command));

}  // namespace lp
