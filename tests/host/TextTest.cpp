// The UTF-8 to UTF-16 append the host fills rows with gives what ToUtf16 gives;
// the UTF-16 to UTF-8 append the archive stores texts with.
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
  // ASCII is taken sixteen and eight bytes at a time: the first other byte at
  // each place of a block and of the bytes after the last whole block.
  for (size_t at = 0; at <= 40; ++at) {
    for (const std::string tail : {"\xC3\xA9 and more", "\xFF", ""}) {
      const std::string text = std::string(at, 'a') + tail;
      std::u16string out = u"p";
      lp::text::AppendUtf16(text, out);
      EXPECT_EQ(out, u"p" + lp::text::ToUtf16(text)) << at << " " << tail;
    }
  }
}

// ASCII is narrowed sixteen and four units at a time: the first other unit at
// each place of a block, among them units whose only high bits are 8 to 14.
TEST(AppendUtf8, NarrowsTheAsciiStartAndConvertsTheRest) {
  struct Tail {
    std::u16string wide;
    std::string narrow;
  };
  const Tail tails[] = {
      {u"", ""},
      {u"\u00E9 and more", "\xC3\xA9 and more"},
      {u"\u0100", "\xC4\x80"},
      {u"\u4000x", "\xE4\x80\x80x"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {std::u16string(1, char16_t{0xD800}) + u"z", "\xEF\xBF\xBDz"},  // a lone surrogate
  };
  for (size_t at = 0; at <= 40; ++at) {
    for (const Tail& tail : tails) {
      std::string out = "p";
      lp::text::AppendUtf8(std::u16string(at, u'a') + tail.wide + std::u16string(at, u'b'), out);
      EXPECT_EQ(out, "p" + std::string(at, 'a') + tail.narrow + std::string(at, 'b')) << at << " " << tail.narrow;
    }
  }
}

}  // namespace
