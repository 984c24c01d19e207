/*
 * Accepts connections on a listening socket, reads them without blocking, cuts their bytes into
 * messages and passes each message with the sender's address to a handler. A poll loop drives it:
 * AddPollFds lists the descriptors, MillisecondsToNextDeadline bounds the wait, then Accept and
 * Read do the work. Read relies on the connection list keeping the order AddPollFds saw, which
 * holds because Admit appends at the end. Admit and Close keep the connection list, the
 * per-address counts and the possibly shared budget in step.
 */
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
  // Counts the entries of /proc/self/fd, skipping "." and "..".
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
  // An unlimited or unreadable limit becomes 1048576, so the budget arithmetic works with a finite
  // number.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return static_cast<size_t>(limit.rlim_cur);
}

// The Fd holds -1 when the open fails; callers test for that and try again later.
Fd OpenSpare() { return Fd(open("/dev/null", O_RDONLY | O_CLOEXEC)); }

// "1 TLS handshake", "3 TLS handshakes".
std::string Counted(uint64_t count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// Whole seconds lose the unit's zeros: 2000 ms gives "2 s", while 1500 ms stays "1500 ms".
std::string Seconds(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

}  // namespace

// Raises the soft limit to the hard one. It has to run before a budget is made, because
// FromDescriptorLimit reads the soft limit once. If setrlimit fails, the old limit simply stays in
// force.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

ConnectionBudget ConnectionBudget::FromDescriptorLimit(size_t reserve) {
  const size_t used = OpenDescriptors() + reserve;
  const size_t total = DescriptorLimit();
  // The sizes are unsigned, so the comparison keeps the subtraction from wrapping. With a limit of
  // 1024, 10 descriptors open and a reserve of 20, 994 connections fit; with more used than
  // allowed, none do.
  return ConnectionBudget{total > used ? total - used : 0, 0};
}

// The protocol name is chosen by the member `sessions`, as `factory` has already been moved from.
// Without a shared budget, `budget` points into this very object; a shared one must outlive the
// server, whose destructor still writes to it.
TcpServer::TcpServer(Fd listeningSocket, const TcpLimits& limits, MessageHandler handler, SessionFactory factory,
                     ConnectionBudget* shared)
    : listening(std::move(listeningSocket)),
      limits(limits),
      onMessage(std::move(handler)),
      sessions(std::move(factory)),
      protocol(sessions ? "TLS" : "TCP"),
      ownBudget(shared ? ConnectionBudget{} : ConnectionBudget::FromDescriptorLimit(limits.reserve)),
      budget(shared ? shared : &ownBudget),
      spare(OpenSpare()) {}

TcpServer::~TcpServer() {
  // Connections still listed never went through Close, so their places are returned here;
  // otherwise servers sharing the budget would lose them for good.
  budget->open -= connections.size();
}

size_t TcpServer::AddPollFds(std::vector<pollfd>& fds) const {
  // While accepting is paused the listening socket is left out, since a waiting connection would
  // wake the poll at once. The connections then start one entry earlier, which is why the caller
  // gets their first index.
  if (Clock::now() >= acceptPausedUntil) fds.push_back({listening.get(), POLLIN, 0});
  const size_t first = fds.size();
  for (const Connection& c : connections) {
    fds.push_back({c.fd.get(), c.session ? c.session->Events() : short{POLLIN}, 0});
  }
  return first;
}

int TcpServer::MillisecondsToNextDeadline() const {
  const Clock::time_point now = Clock::now();
  Clock::time_point next = Clock::time_point::max();
  if (acceptPausedUntil > now) next = acceptPausedUntil;
  // The list is in order of the last data only for connections that never
  // sent; the earliest deadline is found by a look at each.
  for (const Connection& c : connections) {
    // These bytes are already off the socket, so a poll would sleep although there is work to do.
    if (c.session && c.session->HasBuffered()) return 0;
    next = std::min(next, c.lastData + limits.idle);
    if (c.session && !c.session->Established()) next = std::min(next, c.lastData + limits.handshake);
  }
  // No connection and no pause means no deadline: -1 lets poll wait without limit.
  if (next == Clock::time_point::max()) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
  // The cast cuts off fractions, so one is added to wake after the deadline, not just before it:
  // 1.4 ms left becomes 1, then 2. The cap keeps the value within an int.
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
    // An interrupted call or a peer that gave up while queued says nothing about the next
    // connection in the queue.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if ((errno == EMFILE || errno == ENFILE) && AcceptWithSpare()) continue;
    return;
  }
}

// Takes ownership of the descriptor, so each early return also closes the socket.
void TcpServer::Admit(Fd fd, const std::string& address) {
  if (budget->open >= budget->capacity) {
    return Refuse("no descriptor left for more connections (" + std::to_string(budget->capacity) + " open)");
  }
  // Looked up with find, so that a refused address leaves no empty entry behind.
  const auto source = perSource.find(address);
  if (source != perSource.end() && source->second >= limits.perSource) {
    return Refuse("too many connections from " + address + " (at most " + std::to_string(limits.perSource) +
                  " from one address)");
  }
  // Made before any counter changes, so a failure here has nothing to undo.
  std::unique_ptr<StreamSession> session;
  if (sessions) {
    session = sessions(fd.get());
    if (!session) return Refuse("no memory for a TLS session");
  }
  ++perSource[address];
  ++budget->open;
  ++counters.connections;
  // The accept time stands in as the last data, which starts both the handshake and the idle
  // timeout.
  connections.push_back(Connection{std::move(fd), address, StreamFramer(), Clock::now(), std::move(session)});
}

// The system has no descriptor left: the spare one makes room to take the
// waiting connection off the queue and close it. False when nothing was
// waiting or even that failed; in the latter case accepting pauses for a
// second, so the loop waits instead of spinning.
bool TcpServer::AcceptWithSpare() {
  spare.Reset();
  const int fd = accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC);
  // Worked out at once, because the close and open that follow may overwrite errno.
  const bool nothingWaiting = fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  if (fd >= 0) close(fd);
  spare = OpenSpare();
  if (fd >= 0) Refuse("no descriptor left in the system or the process");
  // A spare that cannot be reopened also pauses accepting, as the next shortage would find nothing
  // to give up.
  if ((fd < 0 && !nothingWaiting) || spare.get() < 0) acceptPausedUntil = Clock::now() + std::chrono::seconds(1);
  return fd >= 0 && spare.get() >= 0;
}

void TcpServer::Refuse(const std::string& why) {
  ++counters.refused;
  uint64_t count = 0;
  if (!Due(refusals, count)) return;
  Say("refused " + Counted(count, std::string(protocol) + " connection") + ": " + why +
      " (refusals are reported at most every " + Seconds(limits.reportEvery) + ")");
}

void TcpServer::Failed(const Connection& c, const char* what, const std::string& why) {
  uint64_t count = 0;
  if (!Due(failures, count)) return;
  Say(Counted(count, std::string(protocol) + " " + what) + " failed, the last from " + c.address + ": " + why +
      " (failures are reported at most every " + Seconds(limits.reportEvery) + ")");
}

// Counts every event but lets one through per interval, with the total since the last report. With
// a 10 s interval, events at 0, 3, 7 and 12 s give reports of 1 at 0 s and 3 at 12 s. Suppressed
// events wait for the next event; no timer reports them.
bool TcpServer::Due(Throttle& throttle, uint64_t& count) {
  ++throttle.unreported;
  const Clock::time_point now = Clock::now();
  // A zero time means nothing was reported yet, so the first event passes whatever the clock
  // reads.
  if (now - throttle.last < limits.reportEvery && throttle.last != Clock::time_point{}) return false;
  count = throttle.unreported;
  throttle.unreported = 0;
  throttle.last = now;
  return true;
}

void TcpServer::Say(const std::string& line) const {
  if (limits.report) {
    limits.report("logicprocessor: " + line);
  } else {
    std::cerr << "logicprocessor: " << line << std::endl;
  }
}

bool TcpServer::HandshakeExpired(const Connection& c, Clock::time_point now) const {
  // Handshake steps that yield only Again leave lastData alone, so a peer cannot stretch the
  // timeout by sending its handshake slowly.
  return c.session && !c.session->Established() && now - c.lastData >= limits.handshake;
}

// `polled` must start at the first connection's entry, not at the listening socket. `index`
// advances for closed connections too, keeping it matched to the polled entries while the list
// shrinks. With `final`, everything is read once more and closed.
void TcpServer::Read(const pollfd* polled, size_t count, bool final) {
  const Clock::time_point now = Clock::now();
  size_t index = 0;
  for (auto it = connections.begin(); it != connections.end(); ++index) {
    // Connections accepted after the poll (beyond `count`) are tried as well,
    // and so are sessions holding bytes the poll cannot show.
    const bool ready = final || index >= count || polled[index].revents != 0 ||
                       (it->session && it->session->HasBuffered());
    const bool ended = ready && ReadOne(*it);
    const bool slow = !ended && !final && HandshakeExpired(*it, now);
    // `now` dates from before the reads, so a connection that just received data has a later
    // lastData and cannot count as idle.
    const bool idle = !ended && !slow && !final && now - it->lastData >= limits.idle;
    if (slow) {
      ++counters.handshakesFailed;
      Failed(*it, "handshake", "no handshake within " + Seconds(limits.handshake));
    }
    if (idle) ++counters.idleClosed;
    if (ended || slow || idle || final) {
      Close(it);
    } else {
      ++it;
    }
  }
}

// Reads what is waiting on one connection; true when it ended (closed by
// the sender, or its session failed).
bool TcpServer::ReadOne(Connection& c) {
  char buffer[65536];
  const auto hand = [&](std::string_view frame) {
    ++counters.messages;
    onMessage(frame, c.address);
  };
  // At the end too: what is waiting, up to 4 MiB per connection, so that a
  // sender that never pauses cannot hold the shutdown.
  for (int round = 0; round < 64; ++round) {
    if (c.session) {
      const bool wasEstablished = c.session->Established();
      std::string error;
      const StreamSession::ReadResult r = c.session->Read(buffer, sizeof buffer, error);
      if (!wasEstablished && c.session->Established()) c.lastData = Clock::now();  // the idle time starts
      if (r.status == StreamSession::Status::Data) {
        c.lastData = Clock::now();
        c.framer.Feed(std::string_view(buffer, r.bytes), hand);
        continue;
      }
      if (r.status == StreamSession::Status::Failed) {
        if (!c.session->Established()) ++counters.handshakesFailed;
        Failed(c, c.session->Established() ? "stream" : "handshake", error);
      }
      // Both Ended and Failed make the caller close the connection.
      return r.status != StreamSession::Status::Again;
    }
    const ssize_t n = read(c.fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      c.lastData = Clock::now();
      c.framer.Feed(std::string_view(buffer, static_cast<size_t>(n)), hand);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Zero is the peer's orderly end. Of the errors, only EAGAIN keeps the connection open.
    return n == 0 || errno != EAGAIN;
  }
  return false;
}

void TcpServer::Close(std::list<Connection>::iterator& it) {
  // Comes first, because the unfinished last frame is still a message and its handler needs the
  // address stored in the entry.
  it->framer.Finish([&](std::string_view frame) {
    ++counters.messages;
    onMessage(frame, it->address);
  });
  // Must precede the erase, which closes the socket the goodbye is sent on.
  if (it->session) it->session->Close();
  auto source = perSource.find(it->address);
  if (source != perSource.end() && --source->second == 0) perSource.erase(source);
  --budget->open;
  // Moves the caller's iterator to the next connection, so Read must not advance it again.
  it = connections.erase(it);
}

}  // namespace lp::host
