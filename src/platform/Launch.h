// Starting a program without waiting for it.
#pragma once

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

// Starts `program` with `parameters` as its arguments, in the current
// directory, and returns at once. `program` is the file to start as it is
// written (searched on PATH when it holds no '/'). `parameters` is split into
// arguments by SplitArguments; no shell takes part, so ";", "|" or "$(...)"
// reach the program as text. The started program is not a child of this
// process: nothing is left to reap, and the caller's own children are never
// touched. Signal dispositions and mask are reset to their defaults and only
// the standard descriptors 0 to 2 are inherited.
// Errors: EINVAL for a text holding U+0000 or a quote that is never closed;
// otherwise the error number of the failed clone, spawn or exec (ENOENT for a
// program that does not exist, EACCES for one that cannot be executed).
// Never raises.
// Windows (LaunchWindows.cpp): the shell starts `program` (ShellExecuteExW,
// its default action, shown normally, no error dialog) and `parameters` reach
// it as they stand; the error is the system error code (GetLastError), and
// ERROR_INVALID_PARAMETER for a text holding U+0000.
LaunchResult Launch(std::u16string_view program, std::u16string_view parameters) noexcept;

// Splits `parameters` (UTF-8) into arguments as a POSIX shell splits words,
// without any expansion: blanks (space, tab, line feed) separate arguments;
// a backslash keeps the next character as it is (a backslash before a line
// feed removes both); single quotes keep everything up to the next single
// quote; double quotes keep everything up to the next unescaped double quote,
// where a backslash escapes only '$', '`', '"', '\' and a line feed. Quoted
// parts join the unquoted text next to them; "" alone is an empty argument.
// False when a quote is never closed (`arguments` is then unspecified).
bool SplitArguments(std::string_view parameters, std::vector<std::string>& arguments);

}  // namespace lp::platform
