/*
 * Turns the text of a listen address into a bound, non-blocking socket, and a binary address back
 * into text. Bind runs the whole path: ParseListenAddress splits the text, getaddrinfo resolves
 * the host, then the socket is created, given its options, bound and, for streams, set listening.
 * Failures leave as exceptions, and the Fd and the address guard release what was acquired by
 * then.
 */
#include "net/Sockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace lp::host {

void Fd::Reset() {
  if (fd >= 0) close(fd);
  fd = -1;
}

ListenAddress ParseListenAddress(const std::string& text) {
  ListenAddress result;
  std::string service;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    // The bound on close + 1 is tested before the character there is read, so "[h]" without a port
    // is refused. For "[h]:80" close is 2: the host is "h" and the port text starts at 4.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      throw std::invalid_argument("'" + text + "' is not [IPv6]:PORT");
    }
    result.host = text.substr(1, close - 1);
    service = text.substr(close + 2);
  } else {
    // The last colon splits, so ":514" gives an empty host, which Bind passes on as a null node.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) throw std::invalid_argument("'" + text + "' is not ADDR:PORT (the port is missing)");
    result.host = text.substr(0, colon);
    service = text.substr(colon + 1);
  }
  // At most five digits reach stoul, so it cannot overflow; 65536 passes the length test and fails
  // the range test.
  if (service.empty() || service.size() > 5 || service.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(service) > 65535) {
    throw std::invalid_argument("'" + text + "': the port must be a number from 1 to 65535 (0: any free port)");
  }
  result.port = static_cast<uint16_t>(std::stoul(service));
  return result;
}

namespace {

[[noreturn]] void Fail(const std::string& what, int error) {
  std::string reason = std::strerror(error);
  if (error == EADDRINUSE) reason += " (another program, or another listen, has it)";
  throw std::runtime_error(what + ": " + reason);
}

}  // namespace

Fd Bind(const std::string& address, int type, uint16_t& port) {
  ListenAddress parsed;
  try {
    parsed = ParseListenAddress(address);
  } catch (const std::invalid_argument& error) {
    // invalid_argument is not a runtime_error, the type Bind's callers are told to expect.
    throw std::runtime_error(error.what());
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  // With AI_PASSIVE a null host resolves to the wildcard address.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(parsed.port);
  const int rc = getaddrinfo(parsed.host.empty() ? nullptr : parsed.host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) throw std::runtime_error(address + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, freeaddrinfo);
  Fd fd(socket(found->ai_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) Fail("socket for " + address, errno);
  int one = 1;
  // bind consults SO_REUSEADDR, so the options have to be set before it.
  if (type == SOCK_STREAM) {
    // Lets a restarted program listen again while the old connections are in
    // TIME_WAIT; two listening stream sockets still cannot share the port.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  } else {
    // Bursts of datagrams wait here while a batch runs. Beyond the system's
    // limit only a privileged process may go (SO_RCVBUFFORCE).
    int size = 8 << 20;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    // The system counts the datagrams it drops when the buffer is full anyway.
    setsockopt(fd.get(), SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
  }
  if (bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0) Fail("bind " + address, errno);
  if (type == SOCK_STREAM && listen(fd.get(), 128) != 0) Fail("listen " + address, errno);
  // If port 0 was asked for, the system chose one, and it is read back from the socket.
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length);
  port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return fd;
}

// The port is left out; a family other than IPv4 or IPv6 gives an empty text.
std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
    // The last 4 of the 16 bytes are the IPv4 address. TcpServer counts connections per source by
    // this text, so both forms of an address share one count.
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &a, text, sizeof text);
    }
  }
  return text;
}

}  // namespace lp::host
