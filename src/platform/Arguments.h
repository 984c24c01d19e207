// A command line's parameters split into the arguments a program gets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lp::platform {

// Splits `parameters` into arguments, the way this platform's programs expect
// a command line to be split, without any expansion. False when a quote is
// never closed (`arguments` is then unspecified).
// POSIX: as a shell splits words: blanks (space, tab, line feed) separate
// arguments; a backslash keeps the next character as it is (a backslash
// before a line feed removes both); single quotes keep everything up to the
// next single quote; double quotes keep everything up to the next unescaped
// double quote, where a backslash escapes only '$', '`', '"', '\' and a line
// feed. Quoted parts join the unquoted text next to them; "" alone is an
// empty argument.
// Windows: as the C runtime splits a command line: blanks separate
// arguments, double quotes group, 2n backslashes before a double quote give n
// backslashes, 2n+1 give n and a literal quote, other backslashes are kept; a
// quote that is never closed ends at the end of the text.
bool SplitArguments(std::string_view parameters, std::vector<std::string>& arguments);

}  // namespace lp::platform
