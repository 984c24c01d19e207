// UTF-8 <-> UTF-16 conversion, the one conversion every part of the product uses.
#pragma once

#include <string>
#include <string_view>

namespace lp::text {

// UTF-16 to UTF-8. Unpaired surrogates become U+FFFD; nothing else changes.
std::string ToUtf8(std::u16string_view text);

// UTF-16 to UTF-8 as ToUtf8, appended to `out`; reuses the storage of `out`, so
// a caller that keeps one buffer allocates nothing once it is large enough.
void AppendUtf8(std::u16string_view text, std::string& out);

// UTF-8 to UTF-16. Invalid sequences become U+FFFD; nothing else changes.
std::u16string ToUtf16(std::string_view text);

// UTF-8 to UTF-16 as ToUtf16, appended to `out`; reuses the storage of `out`
// (ASCII is widened without a second pass), so a caller that keeps one buffer
// allocates nothing once it is large enough.
void AppendUtf16(std::string_view text, std::u16string& out);

// UTF-32 (a Linux wchar_t text) to UTF-16. Invalid code points become U+FFFD.
std::u16string ToUtf16(std::u32string_view text);

// Whether `text` is valid UTF-8.
bool IsValidUtf8(std::string_view text);

}  // namespace lp::text
