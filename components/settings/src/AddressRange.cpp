/*
 * Turns the text of an address or a CIDR range into bytes that can be compared, and tests whether
 * an address falls in a range. Text is first narrowed to plain ASCII, then given to inet_pton as
 * IPv4 and, failing that, as IPv6. Both results take the same 16-byte form, so the matching code
 * needs no case for the family. Parse refuses a range with bits set beyond its prefix, and
 * Contains relies on that.
 */
#include "AddressRange.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace lp::settings {
namespace {

// The text as ASCII, or nothing when it holds anything else or is too long to
// be an address.
std::optional<std::string> AsciiText(std::u16string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    // A NUL is refused because inet_pton stops at it: an address followed by NUL and more text
    // would otherwise pass.
    if (c == 0 || c > 0x7e) return std::nullopt;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

struct Parsed {
  Address address;
  bool v4;  // written as a dotted quad
};

std::optional<Parsed> ParseAscii(std::string text) {
  Parsed parsed{};
  in_addr v4{};
  // inet_pton takes only the strict dotted quad for AF_INET (no octal, no
  // short forms), which is what an event or a configuration writes.
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), parsed.address.begin());
    std::memcpy(parsed.address.data() + 12, &v4, 4);
    parsed.v4 = true;
    return parsed;
  }
  if (auto zone = text.find('%'); zone != std::string::npos) text.resize(zone);
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(parsed.address.data(), &v6, 16);
    parsed.v4 = false;
    return parsed;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Address> ParseAddress(std::u16string_view text) {
  auto ascii = AsciiText(text);
  if (!ascii) return std::nullopt;
  auto parsed = ParseAscii(std::move(*ascii));
  if (!parsed) return std::nullopt;
  return parsed->address;
}

std::optional<AddressRange> AddressRange::Parse(std::u16string_view text, std::string& error) {
  auto ascii = AsciiText(text);
  size_t slash = ascii ? ascii->find('/') : std::string::npos;
  if (!ascii || slash == std::string::npos) {
    error = "expected an address range such as 192.0.2.0/24 or 2001:db8::/32";
    return std::nullopt;
  }
  auto parsed = ParseAscii(ascii->substr(0, slash));
  if (!parsed) {
    error = "'" + ascii->substr(0, slash) + "' is not an IPv4 or IPv6 address";
    return std::nullopt;
  }
  std::string_view prefixText(*ascii);
  prefixText.remove_prefix(slash + 1);
  int prefix = -1;
  auto [end, ec] = std::from_chars(prefixText.data(), prefixText.data() + prefixText.size(), prefix);
  int maxPrefix = parsed->v4 ? 32 : 128;
  // The number must use up the whole rest of the text: "/24x" and "/" both fail here.
  if (prefixText.empty() || ec != std::errc() || end != prefixText.data() + prefixText.size() ||
      prefix < 0 || prefix > maxPrefix) {
    error = "expected a prefix length from 0 to " + std::to_string(maxPrefix) + " after '/'";
    return std::nullopt;
  }
  AddressRange range;
  range.prefixBits_ = parsed->v4 ? prefix + 96 : prefix;
  range.network_ = parsed->address;
  bool hostBits = false;
  for (int bit = range.prefixBits_; bit < 128; ++bit) {
    uint8_t mask = static_cast<uint8_t>(0x80u >> (bit % 8));
    if (range.network_[bit / 8] & mask) {
      hostBits = true;
      range.network_[bit / 8] &= static_cast<uint8_t>(~mask);
    }
  }
  if (hostBits) {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (parsed->v4) {
      inet_ntop(AF_INET, range.network_.data() + 12, buffer, sizeof buffer);
    } else {
      inet_ntop(AF_INET6, range.network_.data(), buffer, sizeof buffer);
    }
    error = "the address has bits set beyond the prefix; the range is written " +
            std::string(buffer) + "/" + std::to_string(prefix);
    return std::nullopt;
  }
  return range;
}

AddressRange AddressRange::Single(const Address& address) {
  AddressRange range;
  range.network_ = address;
  range.prefixBits_ = 128;
  return range;
}

bool AddressRange::Contains(const Address& address) const {
  int fullBytes = prefixBits_ / 8;
  for (int i = 0; i < fullBytes; ++i) {
    if (address[i] != network_[i]) return false;
  }
  int rest = prefixBits_ % 8;
  // Returning here also keeps a 128-bit range from reading a 17th byte.
  if (rest == 0) return true;
  // With 116 bits, 14 bytes match whole and rest is 4, so the mask is 0xf0.
  uint8_t mask = static_cast<uint8_t>(0xff00u >> rest);
  return (address[fullBytes] & mask) == network_[fullBytes];
}

}  // namespace lp::settings
