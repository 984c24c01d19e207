// A rule's command line: split once into the program and its arguments, and
// filled with a row's fields for each launch. The engine launches what these
// give; `logicprocessor test` and `replay` show the same, so a case can say
// which arguments a firing launches.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "logicprocessor/EventRowset.h"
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

// The arguments of one launch of `line` for `row`: each filled by
// ExpandTemplate on its own (the program never is), so a field's text,
// whatever it holds ("1.2.3.4; rm -rf /"), stays part of the one argument its
// placeholder is in. Null `row` or `rowset`: the arguments as written.
std::vector<std::u16string> FillArguments(const CommandLine& line, const AlertTemplates* record, EventRow* row,
                                          EventRowset* rowset);

}  // namespace lp
