/*
 * Hashes a key in chunks of four UTF-16 units, starting from a per-process seed, so a hash must
 * not be kept beyond the run.
 */
#include "matching/KeyHash.h"

#include <cstring>
#include <random>

namespace lp {
namespace {

constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;

uint64_t Mix(uint64_t value) {
  value ^= value >> 32;
  value *= 0xD6E8FEB86659FD93ull;
  value ^= value >> 32;
  value *= 0xD6E8FEB86659FD93ull;
  value ^= value >> 32;
  return value;
}

uint64_t MakeSeed() {
  try {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  } catch (...) {
    // No source of randomness: the address the library was loaded at.
    return Mix(reinterpret_cast<uintptr_t>(&kMultiplier));
  }
}

const uint64_t kSeed = MakeSeed();

}  // namespace

uint64_t KeyHash(std::u16string_view key) {
  // The length tells apart keys whose zero-padded tails are equal.
  uint64_t hash = kSeed ^ (key.size() * kMultiplier);
  const char16_t* data = key.data();
  size_t left = key.size();
  while (left >= 4) {
    uint64_t chunk;
    std::memcpy(&chunk, data, sizeof chunk);
    hash = (hash ^ Mix(chunk + kSeed)) * kMultiplier;
    data += 4;
    left -= 4;
  }
  // Holds the 0 to 3 units left, zero-padded: 6 units give one chunk and a tail of 2.
  uint64_t last = 0;
  std::memcpy(&last, data, left * sizeof(char16_t));
  hash = (hash ^ Mix(last + kSeed)) * kMultiplier;
  // KeyTable takes the slot from the low bits and the tag from the high half.
  return Mix(hash);
}

}  // namespace lp
