// Network addresses and address ranges (CIDR), IPv4 and IPv6, for resolving
// the source texts of events to computers.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lp::settings {

// An address as the 16 bytes of IPv6; an IPv4 address is held in its
// IPv4-mapped form (::ffff:a.b.c.d), so both spellings meet in one range.
using Address = std::array<uint8_t, 16>;

// Parses a dotted-quad IPv4 address or an IPv6 address (a zone such as
// "%eth0" is left out). Nothing for any other text.
std::optional<Address> ParseAddress(std::u16string_view text);

class AddressRange {
 public:
  // Parses "address/prefix". On failure answers nothing and sets `error` to
  // what was wrong and what was expected.
  static std::optional<AddressRange> Parse(std::u16string_view text, std::string& error);
  // The range of one address alone (/32 or /128).
  static AddressRange Single(const Address& address);

  bool Contains(const Address& address) const;
  // Prefix length over the 128 bits of the mapped form.
  int PrefixBits() const { return prefixBits_; }
  bool operator==(const AddressRange&) const = default;
  auto operator<=>(const AddressRange&) const = default;

 private:
  Address network_{};
  int prefixBits_ = 128;
};

}  // namespace lp::settings
