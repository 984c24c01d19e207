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
#include "platform/Launch.h"
#include "processor/AlertTemplates.h"

namespace lp {

// A command line split into the file to start and its parameters.
struct CommandParts {
  std::u16string program;
  std::u16string parameters;
};

// Splits `commandLine` in one scan: characters go to the program until a
// double quote that follows at least one program character, and everything
// after that quote goes to the parameters unchanged. Other double quotes
// before it are dropped. "\"/opt/x y/run\" -a" gives "/opt/x y/run" and " -a";
// a line without double quotes is all program.
CommandParts SplitCommandLine(std::u16string_view commandLine);

// A rule's command line, split once: the program, then the parameters split
// into arguments the way the platform splits them (platform::SplitArguments).
// Placeholders ("%SOURCE_ADDRESS%") are left in the arguments, to be filled
// per firing, so each stays inside the one argument it was written in.
struct CommandLine {
  std::u16string text;  // as configured, for the log
  std::u16string program;
  std::vector<std::u16string> arguments;
  int error = 0;  // nonzero: the parameters cannot be split; every launch fails with it
};

CommandLine ParseCommandLine(std::u16string_view text);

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

// The launch of `line` for a firing of `rule` on `row`: each argument filled
// by ExpandTemplate on its own (the program never is), so a field's text,
// whatever it holds, stays part of the one argument its placeholder is in.
// Null `row` or `rowset`: the arguments as written.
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
