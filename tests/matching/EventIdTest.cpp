// Event ids and the identifiers behind them.
#include <set>
#include <unordered_set>
#include <string>

#include <gtest/gtest.h>

#include "matching/EventTime.h"
#include "platform/Guid.h"

namespace lp {
namespace {

bool IsEventId(const std::u16string& id) {
  if (id.size() != 32) return false;
  for (char16_t c : id) {
    if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) return false;
  }
  return true;
}

TEST(NewEventId, ThirtyTwoUpperCaseHexDigitsNeverTwice) {
  std::unordered_set<std::u16string> seen;
  for (int i = 0; i < 300000; ++i) {  // more than one refill, more than one key
    const std::u16string id = NewEventId();
    ASSERT_TRUE(IsEventId(id)) << std::string(id.begin(), id.end());
    // insert reports false in second when the id is already in the set, so a repeat stops the test
    // at once.
    ASSERT_TRUE(seen.insert(id).second);
  }
}

TEST(GuidToRegistryForm, WritesBracesHyphensAndUpperCaseDigits) {
  // Leading zeros must survive, as in 0A9B and 0D. The first two bytes of data4 form the fourth
  // group and the other six form the last.
  const platform::Guid guid{0x0123ABCDu, 0x45EFu, 0x0A9Bu, {0x8C, 0x0D, 0xE1, 0xF2, 0x03, 0x04, 0xA5, 0xB6}};
  char16_t buffer[99];
  // 32 digits, 4 hyphens, 2 braces and the terminator make 39 characters; a buffer of 38 is
  // refused with 0.
  ASSERT_EQ(platform::GuidToRegistryForm(guid, buffer, 99), 39u);
  EXPECT_EQ(std::u16string(buffer), u"{0123ABCD-45EF-0A9B-8C0D-E1F20304A5B6}");
  char16_t small[38];
  EXPECT_EQ(platform::GuidToRegistryForm(guid, small, 38), 0u);
}

TEST(NewGuid, IsRandomVersionFour) {
  for (int i = 0; i < 100; ++i) {
    const platform::Guid guid = platform::NewGuid();
    // The top four bits of data3 hold the version, and the top two bits of data4[0] hold the
    // variant, binary 10.
    EXPECT_EQ(guid.data3 >> 12, 4);
    EXPECT_EQ(guid.data4[0] >> 6, 2);
  }
}

}  // namespace
}  // namespace lp
