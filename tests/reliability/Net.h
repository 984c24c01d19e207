// Loopback senders and the start of `listen` for the reliability tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <memory>
#include <string>

#include "Support.h"

namespace lp::e2e {

inline sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Sends each message as one datagram; false when a send failed.
inline bool SendDatagrams(int port, const std::vector<std::string>& messages) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  const sockaddr_in to = Loopback(port);
  bool ok = true;
  for (const std::string& m : messages) {
    ok = sendto(fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
             static_cast<ssize_t>(m.size()) && ok;
  }
  close(fd);
  return ok;
}

// Writes `bytes` on one connection, closes its sending side and waits (with a
// deadline) until the server has read everything and closed. False on failure.
inline bool SendStream(int port, const std::string& bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const sockaddr_in to = Loopback(port);
  bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  for (size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  char c;
  ok = ok && Eventually([&] { return read(fd, &c, 1) == 0; });
  close(fd);
  return ok;
}

// An octet-counted TCP frame.
inline std::string Frame(const std::string& message) { return std::to_string(message.size()) + " " + message; }

// `listen` on ephemeral loopback ports, started in `work`; `ports` gets the
// ports of its ready file ("udp" and "tcp").
inline std::unique_ptr<Program> StartListen(const fs::path& work, const fs::path& config,
                                            std::map<std::string, int>& ports,
                                            const std::vector<std::string>& extra = {}) {
  fs::remove(work / "ready.txt");
  std::vector<std::string> args = {"listen", "--config", config.string(), "--udp", "127.0.0.1:0", "--tcp",
                                   "127.0.0.1:0", "--ready-file", "ready.txt", "--alerts", "alerts.xml"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto program = std::make_unique<Program>(args, work);
  if (!Eventually([&] { return fs::exists(work / "ready.txt"); })) return program;
  std::istringstream in(ReadFile(work / "ready.txt"));
  std::string kind;
  int port = 0;
  while (in >> kind >> port) ports[kind] = port;
  return program;
}

}  // namespace lp::e2e
