/*
 * Turns a parsed command line into a launch that owns its data, then starts it or hands it on.
 * MakePendingCommand copies the line, program, error and limits, and fills the arguments at that
 * moment, so a waiting launch carries finished arguments. LaunchCommand starts one such launch,
 * RunCommand does both steps at once for a bare line, and RunCommands passes a queued list to the
 * command gate.
 */
#include "alerts/Commands.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alerts/CommandGate.h"
#include "log/Log.h"

namespace lp {

namespace {

std::u16string Decimal(int value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

}  // namespace

PendingCommand MakePendingCommand(const CommandLine& line, std::u16string_view rule,
                                  const CommandLimits& limits, std::shared_ptr<CommandTally> tally,
                                  const AlertTemplates* record, EventRow* row, EventRowset* rowset) {
  PendingCommand command;
  command.line = line.text;
  command.rule.assign(rule);
  command.program = line.program;
  command.error = line.error;
  command.limits = limits;
  command.tally = std::move(tally);
  command.arguments = FillArguments(line, record, row, rowset);
  return command;
}

platform::LaunchResult LaunchCommand(const PendingCommand& command, bool captureErrors,
                                     platform::ProgramWatch& watch) {
  // Starts as a failure carrying the parse error, so a line with an error skips the launch and is
  // logged like a failed start. If the launch itself throws, the caller still gets this
  // not-started value.
  platform::LaunchResult result{false, command.error};
  try {
    if (command.error == 0) {
      platform::LaunchOptions options;
      options.timeoutSeconds = command.limits.timeoutSeconds;
      options.captureErrors = captureErrors;
      result = platform::Launch(command.program, command.arguments, options, watch);
    }
    if (result.started) {
      LogFormat(kLogError, u"Command: %s successfully launched", std::u16string_view(command.line));
    } else {
      LogFormat(kLogError, u"Error executing the command: %s under the service user, error code %s",
                std::u16string_view(command.program), std::u16string_view(Decimal(result.error)));
    }
  } catch (...) {
    LogMessage(kLogError, u"Unexpected error in RunCommand");
  }
  return result;
}

void RunCommand(std::u16string_view commandLine) {
  try {
    const PendingCommand command =
        MakePendingCommand(ParseCommandLine(commandLine), u"", CommandLimits{0, 1, 0, 0}, nullptr,
                           nullptr, nullptr, nullptr);
    platform::ProgramWatch watch;
    LaunchCommand(command, false, watch);
  } catch (...) {
    LogMessage(kLogError, u"Unexpected error in RunCommand");
  }
}

namespace {
void SubmitToGate(PendingCommand&& command) { CommandGate::Instance().Submit(std::move(command)); }
}  // namespace

void RunCommands(std::vector<PendingCommand>& pendingCommands) {
  RunCommands(pendingCommands, SubmitToGate);
}

void RunCommands(std::vector<PendingCommand>& pendingCommands,
                 void (*submit)(PendingCommand&& command)) {
  // Commands counted here have been handed over; whatever stops the run,
  // they are never handed over again.
  size_t tried = 0;
  try {
    for (size_t i = 0; i < pendingCommands.size(); ++i) {
      // Counted before the call, so a launch whose submit throws is treated as handed over. With
      // three launches and the second throwing, tried is 2: the first two are erased and the third
      // stays queued.
      tried = i + 1;
      submit(std::move(pendingCommands[i]));
    }
    // Swapping with an empty temporary frees the storage; clear() would keep the capacity.
    std::vector<PendingCommand>().swap(pendingCommands);
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception when running commands");
    pendingCommands.erase(pendingCommands.begin(),
                          pendingCommands.begin() + static_cast<std::ptrdiff_t>(tried));
  }
}

}  // namespace lp
