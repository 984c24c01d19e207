// Identifiers from the kernel's random source (getrandom), drawn in blocks per
// thread so that one identifier costs a copy, not a system call.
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

constexpr size_t kPoolBytes = 4096;  // 256 identifiers per refill

// Counts the forks made by this process and its ancestors. A child gets a copy
// of its parent's random pools; a pool that was filled under another
// generation is thrown away instead of being used a second time.
std::atomic<uint64_t> forkGeneration{0};

void OnForkChild() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

struct RandomPool {
  uint64_t generation = 0;
  size_t used = kPoolBytes;  // empty until the first refill
  unsigned char bytes[kPoolBytes];
};

thread_local RandomPool pool;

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

[[gnu::noinline]] void Refill(RandomPool& target, uint64_t generation) {
  // Registered on first use, before any pool holds bytes that a fork could copy.
  static const int atforkResult = ::pthread_atfork(nullptr, nullptr, &OnForkChild);
  if (atforkResult != 0) {
    throw std::system_error(atforkResult, std::generic_category(), "pthread_atfork");
  }
  FillRandom(target.bytes, kPoolBytes);
  target.generation = generation;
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
  RandomPool& local = pool;
  // Read after a fork in the child, on the forking thread: the child handler
  // has run by then.
  const uint64_t generation = forkGeneration.load(std::memory_order_relaxed);
  if (local.used + sizeof(Guid) > kPoolBytes || local.generation != generation) {
    Refill(local, generation);
  }
  Guid guid;
  std::memcpy(&guid, local.bytes + local.used, sizeof(Guid));
  std::memset(local.bytes + local.used, 0, sizeof(Guid));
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
