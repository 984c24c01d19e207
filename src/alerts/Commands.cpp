#include "alerts/Commands.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/Log.h"
#include "platform/Launch.h"

namespace lp {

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

void RunCommand(std::u16string_view commandLine) {
  try {
    const CommandParts parts = SplitCommandLine(commandLine);
    const platform::LaunchResult result = platform::Launch(parts.program, parts.parameters);
    if (result.started) {
      LogFormat(kLogError, u"Command: %s successfully launched", commandLine);
    } else {
      const std::u16string code = [&] {
        const std::string digits = std::to_string(result.error);
        return std::u16string(digits.begin(), digits.end());
      }();
      LogFormat(kLogError, u"Error executing the command: %s under the service user, error code %s",
                std::u16string_view(parts.program), std::u16string_view(code));
    }
  } catch (...) {
    LogMessage(kLogError, u"Unexpected error in RunCommand");
  }
}

void RunCommands(std::vector<std::u16string>& pendingCommands) {
  RunCommands(pendingCommands, RunCommand);
}

void RunCommands(std::vector<std::u16string>& pendingCommands,
                 void (*runCommand)(std::u16string_view commandLine)) {
  // Commands counted here have been handed to RunCommand; whatever stops the
  // run, they are never launched again.
  size_t tried = 0;
  try {
    for (size_t i = 0; i < pendingCommands.size(); ++i) {
      tried = i + 1;
      runCommand(pendingCommands[i]);
    }
    std::vector<std::u16string>().swap(pendingCommands);
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception when running commands");
    pendingCommands.erase(pendingCommands.begin(),
                          pendingCommands.begin() + static_cast<std::ptrdiff_t>(tried));
  }
}

}  // namespace lp
