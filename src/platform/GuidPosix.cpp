// Identifiers from a per-thread ChaCha20 stream keyed from the kernel's random
// source (getrandom), so that one identifier costs a few nanoseconds, not a
// system call. A thread takes a fresh key after every 4 MiB of output and
// after every fork.
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/Guid.h"

namespace lp::platform {
namespace {

static_assert(sizeof(Guid) == 16, "Guid is a 16-byte record");

constexpr size_t kBlockBytes = 64;
constexpr uint32_t kBlocksPerRefill = 4;  // 16 identifiers per refill, one block per lane
constexpr size_t kPoolBytes = kBlockBytes * kBlocksPerRefill;
constexpr uint32_t kBlocksPerKey = 1u << 16;  // 4 MiB of output, then a new key

// Counts the forks made by this process and its ancestors. A child gets a copy
// of its parent's generators; a generator keyed under another generation is
// keyed afresh instead of repeating its parent's output.
std::atomic<uint64_t> forkGeneration{0};

void OnForkChild() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

struct Generator {
  uint64_t generation = 0;
  bool keyed = false;
  uint32_t state[16] = {};  // ChaCha20: constants, key, block counter, nonce
  size_t used = kPoolBytes;  // nothing drawn yet
  unsigned char pool[kPoolBytes] = {};
};

thread_local Generator generator;

bool ReadUrandom(unsigned char* out, size_t length) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t filled = 0;
  while (filled < length) {
    const ssize_t n = ::read(fd, out + filled, length - filled);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  return filled == length;
}

void FillRandom(unsigned char* out, size_t length) {
  size_t filled = 0;
  while (filled < length) {
    const ssize_t n = ::getrandom(out + filled, length - filled, 0);
    if (n > 0) {
      filled += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOSYS && ReadUrandom(out + filled, length - filled)) return;
    throw std::system_error(n < 0 ? errno : EIO, std::generic_category(),
                            "no random bytes for a new identifier");
  }
}

// Four ChaCha20 blocks at once, one per lane of a 4 x 32-bit vector.
using Lanes = uint32_t __attribute__((vector_size(16)));

inline Lanes Rotate(Lanes value, int bits) { return (value << bits) | (value >> (32 - bits)); }

inline void QuarterRound(Lanes* x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = Rotate(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = Rotate(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = Rotate(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = Rotate(x[b] ^ x[c], 7);
}

}  // namespace

namespace detail {

void ChaCha20Blocks(const uint32_t* state, unsigned char* out) {
  Lanes input[16];
  for (int i = 0; i < 16; ++i) input[i] = Lanes{state[i], state[i], state[i], state[i]};
  input[12] += Lanes{0, 1, 2, 3};
  Lanes x[16];
  std::memcpy(x, input, sizeof(x));
  for (int round = 0; round < 10; ++round) {
    QuarterRound(x, 0, 4, 8, 12);
    QuarterRound(x, 1, 5, 9, 13);
    QuarterRound(x, 2, 6, 10, 14);
    QuarterRound(x, 3, 7, 11, 15);
    QuarterRound(x, 0, 5, 10, 15);
    QuarterRound(x, 1, 6, 11, 12);
    QuarterRound(x, 2, 7, 8, 13);
    QuarterRound(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) {
    const Lanes word = x[i] + input[i];
    for (int lane = 0; lane < 4; ++lane) {
      const uint32_t value = word[lane];
      std::memcpy(out + lane * kBlockBytes + i * 4, &value, 4);
    }
  }
}

}  // namespace detail

namespace {

void Rekey(Generator& target, uint64_t generation) {
  // Registered before the first key exists, so no fork can copy a key unseen.
  static const int atforkResult = ::pthread_atfork(nullptr, nullptr, &OnForkChild);
  if (atforkResult != 0) {
    throw std::system_error(atforkResult, std::generic_category(), "pthread_atfork");
  }
  unsigned char seed[44];  // 32 bytes of key, 12 of nonce
  FillRandom(seed, sizeof(seed));
  target.state[0] = 0x61707865u;  // "expand 32-byte k"
  target.state[1] = 0x3320646eu;
  target.state[2] = 0x79622d32u;
  target.state[3] = 0x6b206574u;
  std::memcpy(&target.state[4], seed, 32);
  target.state[12] = 0;
  std::memcpy(&target.state[13], seed + 32, 12);
  std::memset(seed, 0, sizeof(seed));
  target.generation = generation;
  target.keyed = true;
}

[[gnu::noinline]] void Refill(Generator& target, uint64_t generation) {
  if (!target.keyed || target.generation != generation || target.state[12] >= kBlocksPerKey) {
    Rekey(target, generation);
  }
  detail::ChaCha20Blocks(target.state, target.pool);
  target.state[12] += kBlocksPerRefill;
  target.used = 0;
}

constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";

char16_t* WriteHex(char16_t* out, uint64_t value, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = kHexDigits[value & 0xF];
    value >>= 4;
  }
  return out + digits;
}

}  // namespace

Guid NewGuid() {
  Generator& local = generator;
  // Read after a fork in the child, on the forking thread: the child handler
  // has run by then.
  const uint64_t generation = forkGeneration.load(std::memory_order_relaxed);
  if (local.used + sizeof(Guid) > kPoolBytes || local.generation != generation) {
    Refill(local, generation);
  }
  Guid guid;
  std::memcpy(&guid, local.pool + local.used, sizeof(Guid));
  std::memset(local.pool + local.used, 0, sizeof(Guid));
  local.used += sizeof(Guid);
  // Version 4 (random) and the standard variant, as the platform generators write them.
  guid.data3 = static_cast<uint16_t>((guid.data3 & 0x0FFFu) | 0x4000u);
  guid.data4[0] = static_cast<uint8_t>((guid.data4[0] & 0x3Fu) | 0x80u);
  return guid;
}

size_t GuidToRegistryForm(const Guid& guid, char16_t* buffer, size_t capacity) {
  if (buffer == nullptr || capacity < kGuidRegistryFormLength + 1) return 0;
  char16_t* out = buffer;
  *out++ = u'{';
  out = WriteHex(out, guid.data1, 8);
  *out++ = u'-';
  out = WriteHex(out, guid.data2, 4);
  *out++ = u'-';
  out = WriteHex(out, guid.data3, 4);
  *out++ = u'-';
  out = WriteHex(out, guid.data4[0], 2);
  out = WriteHex(out, guid.data4[1], 2);
  *out++ = u'-';
  for (int i = 2; i < 8; ++i) out = WriteHex(out, guid.data4[i], 2);
  *out++ = u'}';
  *out++ = u'\0';
  return static_cast<size_t>(out - buffer);
}

}  // namespace lp::platform
