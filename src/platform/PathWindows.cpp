/*
 * Gives Windows paths their separator, a view of a literal.
 */
#include "platform/Path.h"

namespace lp::platform {

std::u16string_view PathSeparator() noexcept { return u"\\"; }

}  // namespace lp::platform
