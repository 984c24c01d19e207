// Compiled programs shared by every filter made from the same expression
// text while any of them lives: a configuration that gives thousands of
// computers the same rules compiles each rule's filter once, and keeps one
// copy of its regular expressions. A program is only read once made (its
// nodes keep no per-row state), so filters on several threads share it.
#pragma once

#include <memory>
#include <string_view>

#include "FilterParser.h"

namespace lp::filter {

// The program of `expression`: the one a living filter already uses, or
// compiled now. Raises std::invalid_argument, with the offset of the error,
// when the expression does not compile. Safe from several threads at once.
std::shared_ptr<const Program> SharedProgram(std::u16string_view expression);

// Expressions whose program some filter uses now (for tests).
size_t SharedProgramCount();

}  // namespace lp::filter
