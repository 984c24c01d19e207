// The command line of the rule tools: `test`, `replay`, `sigma`, and `check --strict` (its
// warnings); added to the program's commands by main.cpp.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

#include "Commands.h"

namespace lp::host {

struct ToolCommands {
  CLI::App* test = nullptr;
  TestArguments testArgs;
  CLI::App* replay = nullptr;
  ReplayArguments replayArgs;
  std::string replayKind = "auto", replayFormat = "text";
  CLI::App* sigma = nullptr;
  SigmaArguments sigmaArgs;
};

// The names of the commands added, for "did you mean".
inline constexpr const char* kToolCommandNames[] = {"test", "replay", "sigma"};

void AddToolCommands(CLI::App& app, ToolCommands& c);

// Runs the tool command that was parsed and answers its exit status; -1 when
// none was. `resolveConfig(command, config)` fills in the configuration file
// when --config was not given, or says why it cannot (then the status is 2).
int RunToolCommands(ToolCommands& c, const std::function<bool(const char*, std::string&)>& resolveConfig);

}  // namespace lp::host
