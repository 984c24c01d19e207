// The UTF-8 form of the texts the regular expressions of this thread search,
// converted once per text: the filters of several rules that search the same
// field of the same row convert it once. A text is found again by its
// content (rows are reused, so the place of a text says nothing), among the
// last few converted.
#pragma once

#include <string_view>

namespace lp::filter {

// `text` as UTF-8, valid until the next call on this thread.
std::string_view Utf8Of(std::u16string_view text);

}  // namespace lp::filter
