// The UTF-8 to UTF-16 append the host fills rows with gives what ToUtf16 gives.
#include <gtest/gtest.h>

#include <string>

#include "logicprocessor/common/Utf.h"

namespace {

TEST(AppendUtf16, SameAsToUtf16AndAppends) {
  const std::string cases[] = {
      "",
      "plain ascii",
      "caf\xC3\xA9 au lait",                   // two-byte sequence after ASCII
      "\xE2\x82\xAC at the start",            // three bytes first
      "emoji \xF0\x9F\x98\x80 in the middle",  // a surrogate pair
      "broken \xFF\xFE bytes",                 // invalid: U+FFFD each
      "cut at the end \xE2\x82",
      std::string("nul \0 inside", 12),
  };
  for (const std::string& text : cases) {
    std::u16string out = u"prefix:";
    lp::text::AppendUtf16(text, out);
    EXPECT_EQ(out, u"prefix:" + lp::text::ToUtf16(text)) << text;
  }
  // ASCII is taken eight bytes at a time: the first other byte at each place
  // of a block and of the bytes after the last whole block.
  for (size_t at = 0; at <= 18; ++at) {
    for (const std::string tail : {"\xC3\xA9 and more", "\xFF", ""}) {
      const std::string text = std::string(at, 'a') + tail;
      std::u16string out = u"p";
      lp::text::AppendUtf16(text, out);
      EXPECT_EQ(out, u"p" + lp::text::ToUtf16(text)) << at << " " << tail;
    }
  }
}

}  // namespace
