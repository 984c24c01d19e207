// The spellings of addresses and ranges that the filter's in_cidr and the
// configuration's sources accept, and what each covers.
#include <gtest/gtest.h>

#include <string>

#include "logicprocessor/common/AddressRange.h"
#include "logicprocessor/common/Utf.h"

namespace {

using lp::net::AddressRange;
using lp::net::ParseAddress;

struct RangeCase {
  const char16_t* range;
  const char16_t* inside;   // an address the range covers (nullptr: refused)
  const char16_t* outside;  // one it does not
  const char* error;        // part of the error of a refused range
};

TEST(AddressRanges, EverySpellingCoversWhatItSays) {
  const RangeCase cases[] = {
      {u"10.0.0.0/8", u"10.255.0.1", u"11.0.0.1", nullptr},
      {u"10.1.2.3", u"10.1.2.3", u"10.1.2.4", nullptr},  // a bare address: itself alone
      {u"0.0.0.0/0", u"203.0.113.9", u"2001:db8::1", nullptr},
      {u"10.1.2.2/31", u"10.1.2.3", u"10.1.2.4", nullptr},
      // An IPv4-mapped address is its IPv4 address: an IPv4 prefix, both spellings covered.
      {u"::ffff:10.0.0.0/8", u"10.9.8.7", u"11.0.0.1", nullptr},
      {u"::ffff:10.0.0.0/8", u"::ffff:10.9.8.7", u"::ffff:11.0.0.1", nullptr},
      {u"10.0.0.0/8", u"::FFFF:10.9.8.7", u"::10.9.8.7", nullptr},
      {u"::ffff:0a00:0/8", u"10.1.1.1", u"12.0.0.1", nullptr},
      {u"fd00::/8", u"fd12:3456::1", u"fe80::1", nullptr},
      {u"2001:DB8::/32", u"2001:db8:ffff::1", u"2001:db9::1", nullptr},
      {u"2001:db8::10", u"2001:0db8:0:0:0:0:0:0010", u"2001:db8::11", nullptr},
      {u"::/0", u"::1", nullptr, nullptr},
      // Refused, with what was expected.
      {u"10.0.0.0/33", nullptr, nullptr, "prefix length from 0 to 32"},
      {u"::ffff:0:0/96", nullptr, nullptr, "an IPv4-mapped address takes an IPv4 prefix"},
      {u"fd00::/129", nullptr, nullptr, "prefix length from 0 to 128"},
      {u"10.0.0.0/", nullptr, nullptr, "prefix length"},
      {u"10.0.0.0/-1", nullptr, nullptr, "prefix length"},
      {u"10.0.0.0/0008", nullptr, nullptr, "prefix length"},
      {u"10.1.2.3/8", nullptr, nullptr, "no bits set past the /8 prefix"},
      {u"10.1.2.3/8", nullptr, nullptr, "the network is written 10.0.0.0/8"},
      {u"2001:db8::1/32", nullptr, nullptr, "the network is written 2001:db8::/32"},
      {u"10.0.0/8", nullptr, nullptr, "expected an IPv4 or IPv6 network"},
      {u"010.0.0.0/8", nullptr, nullptr, "expected an IPv4 or IPv6 network"},
      {u"fe80::1%eth0/64", nullptr, nullptr, "expected an IPv4 or IPv6 network"},
      {u"host.example/24", nullptr, nullptr, "not \"host.example/24\""},
      {u"", nullptr, nullptr, "expected an IPv4 or IPv6 network"},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(lp::text::ToUtf8(c.range));
    std::string error;
    const auto range = AddressRange::Parse(c.range, error);
    if (c.error != nullptr) {
      EXPECT_FALSE(range.has_value());
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(range.has_value()) << error;
    const auto inside = ParseAddress(c.inside);
    ASSERT_TRUE(inside.has_value());
    EXPECT_TRUE(range->Contains(*inside));
    if (c.outside != nullptr) {
      const auto outside = ParseAddress(c.outside);
      ASSERT_TRUE(outside.has_value());
      EXPECT_FALSE(range->Contains(*outside));
    }
  }
}

TEST(AddressRanges, AddressesAreReadStrictlyAndTwoSpellingsAreOneAddress) {
  const struct {
    const char16_t* text;
    const char16_t* same;  // another spelling of it, or nullptr when refused
  } cases[] = {
      {u"192.0.2.10", u"::ffff:192.0.2.10"},
      {u"2001:db8::10", u"2001:0DB8:0:0:0:0:0:10"},
      {u"fe80::1%eth0", u"fe80::1"},  // the zone is left out
      {u"fe80::1%", nullptr},
      {u"1.2.3.4%eth0", nullptr},
      {u"10.0.0", nullptr},
      {u"0x0a.0.0.1", nullptr},
      {u"1.2.3.4 ", nullptr},
      {u"1.2.3.4; rm -rf /", nullptr},
      {u"", nullptr},
      {u"1:2:3:4:5:6:7:8:9:10:11:12:13:14:15:16:17:18:19:20:21:22:23", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(lp::text::ToUtf8(c.text));
    const auto address = ParseAddress(c.text);
    if (c.same == nullptr) {
      EXPECT_FALSE(address.has_value());
      continue;
    }
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(ParseAddress(c.same), address);
    EXPECT_EQ(AddressRange::Single(*address), AddressRange::Single(*ParseAddress(c.same)));
  }
}

}  // namespace
