#include "alerts/Commands.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alerts/CommandGate.h"
#include "alerts/TemplateExpansion.h"
#include "log/Log.h"
#include "platform/Arguments.h"
#include "logicprocessor/common/Utf.h"

namespace lp {

namespace {

std::u16string Decimal(int value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

#ifdef _WIN32
constexpr int kInvalidParameters = 87;  // ERROR_INVALID_PARAMETER
#else
constexpr int kInvalidParameters = 22;  // EINVAL
#endif

}  // namespace

CommandParts SplitCommandLine(std::u16string_view commandLine) {
  CommandParts parts;
  bool inParameters = false;
  for (size_t i = 0; i < commandLine.size(); ++i) {
    const char16_t c = commandLine[i];
    if (inParameters) {
      // The rest of the line, as it stands.
      parts.parameters.assign(commandLine.substr(i));
      break;
    }
    if (c == u'"') {
      if (!parts.program.empty()) inParameters = true;
    } else {
      parts.program.push_back(c);
    }
  }
  return parts;
}

CommandLine ParseCommandLine(std::u16string_view text) {
  CommandLine line;
  line.text.assign(text);
  CommandParts parts = SplitCommandLine(text);
  line.program = std::move(parts.program);
  if (parts.parameters.find(u'\0') != std::u16string::npos) {
    line.error = kInvalidParameters;
    return line;
  }
  std::vector<std::string> words;
  if (!platform::SplitArguments(text::ToUtf8(parts.parameters), words)) {
    line.error = kInvalidParameters;
    return line;
  }
  line.arguments.reserve(words.size());
  for (const std::string& word : words) line.arguments.push_back(text::ToUtf16(word));
  return line;
}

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
  command.arguments.reserve(line.arguments.size());
  for (const std::u16string& argument : line.arguments) {
    const bool mayHoldPlaceholder = argument.find(u'%') != std::u16string::npos;
    command.arguments.push_back(mayHoldPlaceholder && row != nullptr && rowset != nullptr
                                    ? ExpandTemplate(record, argument, row, rowset)
                                    : argument);
  }
  return command;
}

platform::LaunchResult LaunchCommand(const PendingCommand& command, bool captureErrors,
                                     platform::ProgramWatch& watch) {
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
      tried = i + 1;
      submit(std::move(pendingCommands[i]));
    }
    std::vector<PendingCommand>().swap(pendingCommands);
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception when running commands");
    pendingCommands.erase(pendingCommands.begin(),
                          pendingCommands.begin() + static_cast<std::ptrdiff_t>(tried));
  }
}

}  // namespace lp
