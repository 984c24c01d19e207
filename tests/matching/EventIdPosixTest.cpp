// The identifier generator of POSIX builds: forked children draw their own
// identifiers, and the block function is ChaCha20's.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "matching/EventTime.h"
#include "platform/Guid.h"

namespace lp {
namespace {

bool IsEventId(const std::u16string& id) {
  if (id.size() != 32) return false;
  for (char16_t c : id) {
    if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) return false;
  }
  return true;
}

// A child made by fork() starts with a copy of its parent's memory; its ids
// must still differ from the parent's.
TEST(NewEventId, ForkedChildDrawsOtherIdsThanItsParent) {
  NewEventId();  // the parent's generator is keyed and holds drawn bytes now
  constexpr int kIds = 300;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    for (int i = 0; i < kIds; ++i) {
      const std::u16string id = NewEventId();
      if (::write(fds[1], id.data(), 64) != 64) ::_exit(2);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::set<std::u16string> parentIds;
  for (int i = 0; i < kIds; ++i) parentIds.insert(NewEventId());
  std::set<std::u16string> childIds;
  char16_t buffer[32];
  size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fds[0], reinterpret_cast<char*>(buffer) + got, 64 - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got == 64) {
      childIds.emplace(buffer, 32);
      got = 0;
    }
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(childIds.size(), static_cast<size_t>(kIds));
  for (const std::u16string& id : childIds) {
    EXPECT_TRUE(IsEventId(id));
    EXPECT_EQ(parentIds.count(id), 0u) << "the child repeated an id of its parent";
  }
}

// The generator's block function against the keystream of RFC 8439, section
// 2.3.2 (key 00..1f, nonce 00:00:00:09:00:00:00:4a:00:00:00:00), blocks 1 to 4.
TEST(ChaCha20Blocks, MatchesTheReferenceKeystream) {
  uint32_t state[16] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
  for (int i = 0; i < 8; ++i) {
    const uint32_t b = static_cast<uint32_t>(4 * i);
    state[4 + i] = b | (b + 1) << 8 | (b + 2) << 16 | (b + 3) << 24;
  }
  state[12] = 1;
  state[13] = 0x09000000u;
  state[14] = 0x4a000000u;
  state[15] = 0;
  unsigned char out[256];
  platform::detail::ChaCha20Blocks(state, out);
  std::string hex;
  for (unsigned char byte : out) {
    char digits[3];
    std::snprintf(digits, sizeof(digits), "%02x", byte);
    hex += digits;
  }
  EXPECT_EQ(hex,
            "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
            "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"
            "0a88837739d7bf4ef8ccacb0ea2bb9d69d56c394aa351dfda5bf459f0a2e9fe8"
            "e721f89255f9c486bf21679c683d4f9c5cf2fa27865526005b06ca374c86af3b"
            "dcbfbdcb83be65862ed5c20eae5a43241d6a92da6dca9a156be25297f51c2718"
            "8a861e93cc3aeb129a76598baccd27453ac6941b4b4e1e5153a9fee95d1ba00e"
            "69d09f0d336478ca9068335ae2b3090905fb0fe5d45115371d126e5ba85e9924"
            "32729aa7d77ddc5e3cc689d8445c1ab754a7409ee8befc2bdd3868d27f6e1ad8");
}

}  // namespace
}  // namespace lp
