// Sockets of `listen`: the addresses it binds and the descriptors it owns.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <utility>

namespace lp::host {

// An owned descriptor, closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd; }
  void Reset();

 private:
  int fd;
};

// An address to listen on: "ADDR:PORT", "[IPv6]:PORT" or ":PORT" (every
// address). The port is decimal, 0 to 65535 (0: the system picks a free one).
struct ListenAddress {
  std::string host;  // empty: every address
  uint16_t port = 0;
};

// Throws std::invalid_argument with a message that names the mistake.
ListenAddress ParseListenAddress(const std::string& text);

// A bound socket of `type` (SOCK_DGRAM or SOCK_STREAM, listening), non-blocking.
// `port` gets the bound port. An address in use is an error: a datagram socket
// never shares its port (no SO_REUSEADDR), so another program cannot take the
// feed; a stream socket only reuses a port whose old connections are closing.
// Throws std::runtime_error naming the address and the reason.
Fd Bind(const std::string& address, int type, uint16_t& port);

// The numeric text of an address (IPv4-mapped IPv6 addresses as IPv4).
std::string AddressText(const sockaddr_storage& address);

}  // namespace lp::host
