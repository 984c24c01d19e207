// Network addresses and CIDR ranges, IPv4 and IPv6, for `in_cidr`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lp::filter {

// An address as 16 bytes: IPv4 addresses are held in their IPv4-mapped IPv6
// form (::ffff:a.b.c.d), so an IPv4 range also covers the mapped spelling.
struct Address {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;  // written as an IPv4 address, or IPv4-mapped
};

// Parses an IPv4 dotted quad or an IPv6 address (an IPv6 zone such as
// "%eth0" is ignored). Nothing for any other text. Allocates nothing.
std::optional<Address> ParseAddress(std::u16string_view text);

class AddressRange {
 public:
  // Parses "address/prefix" or a bare address (one address). On failure
  // answers nothing and sets `error` to what was expected.
  static std::optional<AddressRange> Parse(std::u16string_view text, std::string& error);

  bool Contains(const Address& address) const;

 private:
  Address network_;
  int prefixBits_ = 0;  // over the 128 bits of the mapped form
};

}  // namespace lp::filter
