// Rules whose command names a program that cannot be started on this
// machine: one that does not exist, or is not an executable file. `check`
// warns about them (the configuration may be meant for another machine);
// `listen` refuses to start with them.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "RuleWarnings.h"
#include "logicprocessor/RulesSettings.h"

namespace lp::tools {

// Why the program of `commandLine` (as the settings hand it to the engine:
// the program, optionally between double quotes, then its parameters) cannot
// be started here; empty when it can. A program named without '/' is looked
// up on PATH, as the launch does.
std::string ProgramProblem(std::u16string_view commandLine);

// One warning per rule of the configuration `text` of `file` (whose settings
// are `settings`) whose command's program cannot be started, at the rule.
std::vector<Warning> FindCommandProgramProblems(const std::string& file, std::string_view text,
                                                IRulesSettings& settings);

// FindCommandProgramProblems of the configuration in force, read from `path`.
std::vector<Warning> CommandProgramProblems(const std::string& path);

// For a service about to start (`listen`, `run`): writes each problem to `err`
// as an error, then why `what` does not start; true when there is none.
bool CommandProgramsCanStart(const std::string& path, std::string_view what, std::ostream& err);

}  // namespace lp::tools
