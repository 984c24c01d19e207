// The table of source texts a syslog processor resolved: every text found
// again, short and long ones, across its growth; nothing after clear.
#include <gtest/gtest.h>

#include <string>

#include "processor/SourceCache.h"

namespace lp {
namespace {

std::u16string Source(int i) {
  std::u16string text = u"host-" + std::u16string(static_cast<size_t>(i % 40), u'x');  // up to 44 units
  for (char c : std::to_string(i)) text.push_back(static_cast<char16_t>(c));
  return text;
}

TEST(SourceCache, FindsEveryTextItWasGivenAndNoOther) {
  SourceCache cache;
  EXPECT_EQ(cache.Find(u"h"), nullptr);
  constexpr int kTexts = 3000;
  for (int i = 0; i < kTexts; ++i) cache.Add(Source(i), ResolvedSource{u"name" + Source(i)});
  EXPECT_EQ(cache.size(), static_cast<size_t>(kTexts));
  for (int i = 0; i < kTexts; ++i) {
    ResolvedSource* found = cache.Find(Source(i));
    ASSERT_NE(found, nullptr) << i;
    EXPECT_EQ(found->computerName, u"name" + Source(i));
  }
  for (const std::u16string& other : {std::u16string(), std::u16string(u"host-"), Source(kTexts), Source(1) + u"y"}) {
    EXPECT_EQ(cache.Find(other), nullptr);
  }
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.Find(Source(7)), nullptr);
  cache.Add(Source(7), ResolvedSource{u"again"});
  ASSERT_NE(cache.Find(Source(7)), nullptr);
  EXPECT_EQ(cache.Find(Source(7))->computerName, u"again");
}

}  // namespace
}  // namespace lp
