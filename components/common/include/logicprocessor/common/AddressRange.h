// Network addresses and CIDR ranges, IPv4 and IPv6: the filter's `in_cidr`
// and the configuration's address sources read them alike.
//
// An address is held as the 16 bytes of IPv6; an IPv4 address in its
// IPv4-mapped form (::ffff:a.b.c.d), so "10.1.2.3" and "::ffff:10.1.2.3" are
// one address and meet in the same ranges. A range written with an IPv4 or an
// IPv4-mapped address is an IPv4 range: its prefix counts IPv4 bits (0 to
// 32), so "::ffff:10.0.0.0/8" is 10.0.0.0/8. An IPv6 zone ("%eth0") is left
// out of an address and refused in a range (it names a link, not a network).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lp::net {

struct Address {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;  // an IPv4 address, written as a dotted quad or IPv4-mapped
  bool operator==(const Address&) const = default;
  auto operator<=>(const Address&) const = default;
};

// Parses an IPv4 dotted quad (strict: no octal, no short forms) or an IPv6
// address. Nothing for any other text. Allocates nothing.
std::optional<Address> ParseAddress(std::u16string_view text);

class AddressRange {
 public:
  // Parses "address/prefix", or a bare address (a range of that address
  // alone). On failure answers nothing and sets `error` to what was expected,
  // naming `text`.
  static std::optional<AddressRange> Parse(std::u16string_view text, std::string& error);
  // The range of `address` alone.
  static AddressRange Single(const Address& address);

  bool Contains(const Address& address) const;
  // Prefix length over the 128 bits of the mapped form.
  int PrefixBits() const { return prefixBits_; }
  bool operator==(const AddressRange&) const = default;
  auto operator<=>(const AddressRange&) const = default;

 private:
  Address network_;
  int prefixBits_ = 128;
};

}  // namespace lp::net
