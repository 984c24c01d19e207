// Launching the commands of fired rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// Launches `commandLine` without waiting for it and logs the outcome at
// level 0: the whole line when it started, the program and the system error
// number when it did not. Never raises.
void RunCommand(std::u16string_view commandLine);

// Launches every command of `pendingCommands` in order, each at most once,
// and empties the list (its storage released). Never raises: when a failure
// outside a single launch stops the run, it is logged, the commands already
// tried leave the list and the others stay queued for the next run.
void RunCommands(std::vector<std::u16string>& pendingCommands);

// RunCommands with `runCommand` in place of RunCommand, for tests that make a
// single launch fail in ways RunCommand itself never does.
void RunCommands(std::vector<std::u16string>& pendingCommands,
                 void (*runCommand)(std::u16string_view commandLine));

}  // namespace lp
