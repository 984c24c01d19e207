// New 128-bit identifiers and their registry form.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lp::platform {

// A 128-bit identifier in the layout of the registry form: data1, data2 and
// data3 are written as numbers, data4 byte by byte.
struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

// Characters of the registry form, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}",
// without the terminating zero.
inline constexpr size_t kGuidRegistryFormLength = 38;

// A new identifier (random, version 4 layout) drawn from a generator keyed
// from the operating system's random source (on Windows: CoCreateGuid). Two calls never give the same identifier, from any thread
// and in any process, forked children included. Raises std::system_error when
// the operating system has no random bytes to give.
Guid NewGuid();

// Writes the registry form of `guid` with upper-case hexadecimal digits and a
// terminating zero into `buffer` of `capacity` characters. Returns the number
// of characters written, the zero included (39), or 0 when `capacity` is too
// small (nothing is written then).
size_t GuidToRegistryForm(const Guid& guid, char16_t* buffer, size_t capacity);

namespace detail {
// POSIX builds: the generator behind NewGuid. Writes the four ChaCha20 blocks
// (RFC 8439) of `state` (constants, key, block counter, nonce) for the block
// counter and the three after it, one after the other, into `out`.
void ChaCha20Blocks(const uint32_t state[16], unsigned char out[256]);
}  // namespace detail

}  // namespace lp::platform
