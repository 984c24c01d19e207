/*
 * Gives the path of a POSIX program that succeeds at once.
 */
#include "fakes/QuickProgram.h"

namespace lp::fakes {

std::u16string QuickProgram() { return u"/bin/true"; }

}  // namespace lp::fakes
