/*
 * Parses IPv4 and IPv6 addresses and networks, and tells whether an address lies in a network.
 * Both families share one 16-byte form, with IPv4 as ::ffff:a.b.c.d, so a single bit comparison
 * serves them all. AddressRange::Parse therefore counts an IPv4 prefix from bit 96, and Contains
 * relies on that.
 */
#include "logicprocessor/common/AddressRange.h"

#include <arpa/inet.h>

#include <cstring>

#include "logicprocessor/common/Utf.h"

namespace lp::net {
namespace {

// Longest text worth handing to inet_pton: a full IPv6 address with an
// embedded IPv4 part is 45 characters.
constexpr size_t kMaxAddressText = 45;

bool IsMappedV4(const std::array<uint8_t, 16>& bytes) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes.data(), kPrefix, sizeof kPrefix) == 0;
}

// "10.0.0.0/8" as the network is written: the address in its own family.
std::string NetworkText(const Address& network, int prefix) {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (network.v4) {
    inet_ntop(AF_INET, network.bytes.data() + 12, buffer, sizeof buffer);
  } else {
    inet_ntop(AF_INET6, network.bytes.data(), buffer, sizeof buffer);
  }
  return std::string(buffer) + "/" + std::to_string(prefix);
}

// The prefix length written after the slash, or -1 when it is not 1 to 3
// decimal digits.
int PrefixLength(std::u16string_view digits) {
  // Three digits keep the value at 999 or less, so it cannot overflow; the caller checks it
  // against the family's limit.
  if (digits.empty() || digits.size() > 3) return -1;
  int prefix = 0;
  for (char16_t c : digits) {
    if (c < u'0' || c > u'9') return -1;
    prefix = prefix * 10 + (c - u'0');
  }
  return prefix;
}

}  // namespace

std::optional<Address> ParseAddress(std::u16string_view text) {
  const size_t zone = text.find(u'%');
  if (zone != std::u16string_view::npos) {
    if (text.find(u':') == std::u16string_view::npos || zone + 1 == text.size()) return std::nullopt;
    text = text.substr(0, zone);
  }
  if (text.empty() || text.size() > kMaxAddressText) return std::nullopt;
  char narrow[kMaxAddressText + 1];
  bool colon = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    // Checked before narrowing, since the cast drops the high byte: U+0131 would otherwise pass as
    // the digit '1' (0x31).
    const bool allowed = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') ||
                         (c >= u'A' && c <= u'F') || c == u'.' || c == u':';
    if (!allowed) return std::nullopt;
    colon = colon || c == u':';
    narrow[i] = static_cast<char>(c);
  }
  narrow[text.size()] = '\0';
  Address address;
  if (colon) {
    if (inet_pton(AF_INET6, narrow, address.bytes.data()) != 1) return std::nullopt;
    address.v4 = IsMappedV4(address.bytes);
    return address;
  }
  uint8_t v4[4];
  if (inet_pton(AF_INET, narrow, v4) != 1) return std::nullopt;
  // Only bytes 10 to 15 are written, so the mapped form depends on a new Address starting with
  // zero bytes.
  address.bytes[10] = 0xff;
  address.bytes[11] = 0xff;
  std::memcpy(address.bytes.data() + 12, v4, 4);
  address.v4 = true;
  return address;
}

std::optional<AddressRange> AddressRange::Parse(std::u16string_view text, std::string& error) {
  const size_t slash = text.find(u'/');
  const std::u16string_view addressText = text.substr(0, slash);
  const std::optional<Address> address = ParseAddress(addressText);
  // ParseAddress drops a zone, so a range with one is refused here instead of silently covering
  // every zone.
  if (!address || addressText.find(u'%') != std::u16string_view::npos) {
    error = "expected an IPv4 or IPv6 network such as \"10.0.0.0/8\" or \"fd00::/8\", not \"" +
            lp::text::ToUtf8(text) + "\"";
    return std::nullopt;
  }
  const int familyBits = address->v4 ? 32 : 128;
  // Without a slash the range is the single address.
  int prefix = familyBits;
  if (slash != std::u16string_view::npos) {
    prefix = PrefixLength(text.substr(slash + 1));
    if (prefix < 0 || prefix > familyBits) {
      error = "expected a prefix length from 0 to " + std::to_string(familyBits) + " after '/' in \"" +
              lp::text::ToUtf8(text) + "\"";
      if (address->v4 && addressText.find(u':') != std::u16string_view::npos) {
        error += " (an IPv4-mapped address takes an IPv4 prefix)";
      }
      return std::nullopt;
    }
  }
  AddressRange range;
  range.network_ = *address;
  range.prefixBits_ = prefix + (128 - familyBits);
  // Bits past the prefix are refused rather than dropped: "10.1.2.3/8" is
  // more likely a slip than a way of writing 10.0.0.0/8.
  bool hostBits = false;
  for (int bit = range.prefixBits_; bit < 128; ++bit) {
    const auto mask = static_cast<uint8_t>(0x80u >> (bit % 8));
    if ((range.network_.bytes[bit / 8] & mask) != 0) {
      hostBits = true;
      range.network_.bytes[bit / 8] &= static_cast<uint8_t>(~mask);
    }
  }
  if (hostBits) {
    error = "expected a network address with no bits set past the /" + std::to_string(prefix) +
            " prefix in \"" + lp::text::ToUtf8(text) + "\" (the network is written " +
            NetworkText(range.network_, prefix) + ")";
    return std::nullopt;
  }
  return range;
}

// All 128 bits count for IPv4 too, because its mapped prefix is part of the comparison.
AddressRange AddressRange::Single(const Address& address) {
  AddressRange range;
  range.network_ = address;
  range.prefixBits_ = 128;
  return range;
}

bool AddressRange::Contains(const Address& address) const {
  const int fullBytes = prefixBits_ / 8;
  if (std::memcmp(address.bytes.data(), network_.bytes.data(), static_cast<size_t>(fullBytes)) != 0) {
    return false;
  }
  const int restBits = prefixBits_ % 8;
  // Also keeps a 128-bit prefix from reading byte 16, past the end of the address.
  if (restBits == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff00u >> restBits);
  return (address.bytes[fullBytes] & mask) == (network_.bytes[fullBytes] & mask);
}

}  // namespace lp::net
