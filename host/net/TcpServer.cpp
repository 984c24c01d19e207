#include "net/TcpServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

namespace lp::host {

namespace {

using Clock = std::chrono::steady_clock;

// Descriptors this process has open now.
size_t OpenDescriptors() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count > 0 ? count - 1 : 0;  // the directory's own descriptor
  }
  return 16;  // no /proc: a guess above the usual few
}

size_t DescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return static_cast<size_t>(limit.rlim_cur);
}

Fd OpenSpare() { return Fd(open("/dev/null", O_RDONLY | O_CLOEXEC)); }

}  // namespace

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

TcpServer::TcpServer(Fd listeningSocket, const TcpLimits& limits, MessageHandler handler)
    : listening(std::move(listeningSocket)), limits(limits), onMessage(std::move(handler)), spare(OpenSpare()) {
  const size_t used = OpenDescriptors() + limits.reserve;
  const size_t total = DescriptorLimit();
  capacity = total > used ? total - used : 0;
}

size_t TcpServer::AddPollFds(std::vector<pollfd>& fds) const {
  if (Clock::now() >= acceptPausedUntil) fds.push_back({listening.get(), POLLIN, 0});
  const size_t first = fds.size();
  for (const Connection& c : connections) fds.push_back({c.fd.get(), POLLIN, 0});
  return first;
}

int TcpServer::MillisecondsToNextDeadline() const {
  const Clock::time_point now = Clock::now();
  Clock::time_point next = Clock::time_point::max();
  if (acceptPausedUntil > now) next = acceptPausedUntil;
  // The list is in order of the last data only for connections that never
  // sent; the earliest deadline is found by a look at each.
  for (const Connection& c : connections) next = std::min(next, c.lastData + limits.idle);
  if (next == Clock::time_point::max()) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30)) + 1;
}

void TcpServer::Accept() {
  if (Clock::now() < acceptPausedUntil) return;
  if (spare.get() < 0) spare = OpenSpare();
  while (true) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const int fd = accept4(listening.get(), reinterpret_cast<sockaddr*>(&from), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      Admit(Fd(fd), AddressText(from));
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if ((errno == EMFILE || errno == ENFILE) && AcceptWithSpare()) continue;
    return;
  }
}

void TcpServer::Admit(Fd fd, const std::string& address) {
  if (connections.size() >= capacity) {
    return Refuse("no descriptor left for more connections (" + std::to_string(capacity) + " open)");
  }
  size_t& fromSource = perSource[address];
  if (fromSource >= limits.perSource) {
    return Refuse("too many connections from " + address + " (at most " + std::to_string(limits.perSource) +
                  " from one address)");
  }
  ++fromSource;
  ++counters.connections;
  connections.push_back(Connection{std::move(fd), address, StreamFramer(), Clock::now()});
}

// The system has no descriptor left: the spare one makes room to take the
// waiting connection off the queue and close it. False when nothing was
// waiting or even that failed; in the latter case accepting pauses for a
// second, so the loop waits instead of spinning.
bool TcpServer::AcceptWithSpare() {
  spare.Reset();
  const int fd = accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC);
  const bool nothingWaiting = fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  if (fd >= 0) close(fd);
  spare = OpenSpare();
  if (fd >= 0) Refuse("no descriptor left in the system or the process");
  if ((fd < 0 && !nothingWaiting) || spare.get() < 0) acceptPausedUntil = Clock::now() + std::chrono::seconds(1);
  return fd >= 0 && spare.get() >= 0;
}

void TcpServer::Refuse(const std::string& why) {
  ++counters.refused;
  ++refusedUnreported;
  const Clock::time_point now = Clock::now();
  if (now - lastReport < limits.reportEvery && lastReport != Clock::time_point{}) return;
  const std::string line = "logicprocessor: refused " + std::to_string(refusedUnreported) + " TCP connection" +
                           (refusedUnreported == 1 ? "" : "s") + ": " + why + " (refusals are reported at most every " +
                           std::to_string(limits.reportEvery.count() / 1000) + " s)";
  if (limits.report) {
    limits.report(line);
  } else {
    std::cerr << line << std::endl;
  }
  refusedUnreported = 0;
  lastReport = now;
}

void TcpServer::Read(const pollfd* polled, size_t count, bool final) {
  const Clock::time_point now = Clock::now();
  size_t index = 0;
  for (auto it = connections.begin(); it != connections.end(); ++index) {
    // Connections accepted after the poll (beyond `count`) are tried as well.
    const bool ready = final || index >= count || polled[index].revents != 0;
    const bool ended = ready && ReadOne(*it);
    const bool idle = !ended && !final && now - it->lastData >= limits.idle;
    if (idle) ++counters.idleClosed;
    if (ended || idle || final) {
      Close(it);
    } else {
      ++it;
    }
  }
}

// Reads what is waiting on one connection; true when the sender closed it.
bool TcpServer::ReadOne(Connection& c) {
  char buffer[65536];
  const auto hand = [&](std::string_view frame) {
    ++counters.messages;
    onMessage(frame, c.address);
  };
  // At the end too: what is waiting, up to 4 MiB per connection, so that a
  // sender that never pauses cannot hold the shutdown.
  for (int round = 0; round < 64; ++round) {
    const ssize_t n = read(c.fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      c.lastData = Clock::now();
      c.framer.Feed(std::string_view(buffer, static_cast<size_t>(n)), hand);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n == 0 || errno != EAGAIN;
  }
  return false;
}

void TcpServer::Close(std::list<Connection>::iterator& it) {
  it->framer.Finish([&](std::string_view frame) {
    ++counters.messages;
    onMessage(frame, it->address);
  });
  auto source = perSource.find(it->address);
  if (source != perSource.end() && --source->second == 0) perSource.erase(source);
  it = connections.erase(it);
}

}  // namespace lp::host
