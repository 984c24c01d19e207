// logicprocessor-supervise: watches one command of a fired rule.
//
//   logicprocessor-supervise TIMEOUT GRACE ERRORS PROGRAM [ARGUMENT...]
//
// The engine starts it (through a short-lived intermediate, so it is never
// the engine's child) with /dev/null as standard input, output and error and
// the write end of a pipe as descriptor 3; nothing else is open. It starts
// PROGRAM with the ARGUMENTs (searched on PATH when it holds no '/'), with
// /dev/null as standard input and output, default signal dispositions, an
// empty signal mask and no descriptor beyond 0 to 2; standard error is a pipe
// it reads when ERRORS is "capture", /dev/null when it is "discard". TIMEOUT
// seconds after the start (0: never) it sends SIGTERM, and SIGKILL GRACE
// seconds later if the program still runs. It reaps the program and ends.
//
// What it writes on descriptor 3, each record one line:
//   "started PID\n"         the program runs, or
//   "failed ERRNO\n"        it could not be started (the spawn's error);
// then, for a started program, once it has ended:
//   "ended exit CODE TIMEDOUT KEPT DROPPED\n" or
//   "ended signal NUMBER TIMEDOUT KEPT DROPPED\n"
// followed by KEPT bytes: the start of what the program wrote on standard
// error (at most kErrorBytesKept); DROPPED counts the bytes read beyond them.
// TIMEDOUT is 1 when the program was signalled because of its timeout.
// A reader that went away is no reason to stop: the program is still watched
// and reaped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

constexpr int kReport = 3;
constexpr size_t kErrorBytesKept = 4096;

void Report(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(kReport, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody reads any more
    done += static_cast<size_t>(n);
  }
}

int64_t NowMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool ReadSeconds(const char* text, int64_t& seconds) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 86400 * 365) return false;
  seconds = value;
  return true;
}

// Starts the program; 0 or the error number.
int Start(char** argv, int errorOutput, pid_t& pid) {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  if (posix_spawnattr_init(&attributes) != 0) return ENOMEM;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    posix_spawnattr_destroy(&attributes);
    return ENOMEM;
  }
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  int error = posix_spawnattr_setsigdefault(&attributes, &all);
  if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
  if (error == 0) error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (error == 0 && errorOutput >= 0) error = posix_spawn_file_actions_adddup2(&actions, errorOutput, 2);
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (error == 0) error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return error;
}

// Reads what is there of the program's standard error into `kept`.
// False at its end.
bool ReadErrors(int fd, std::string& kept, uint64_t& dropped) {
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  const size_t room = kErrorBytesKept - kept.size();
  const size_t take = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
  kept.append(buffer, take);
  dropped += static_cast<uint64_t>(n) - take;
  return true;
}

// What the watch of a started program learnt: its wait status, whether its
// timeout ended it, and the start of its standard error.
struct Watched {
  int status = 0;
  bool timedOut = false;
  std::string kept;
  uint64_t dropped = 0;
};

// Waits for `pid` to end, taking its standard error from `errorsFd` (-1:
// none) and ending it at its timeout: SIGTERM, then SIGKILL `grace` seconds
// later. `childEnded` is the signalfd of SIGCHLD.
Watched WatchUntilEnd(pid_t pid, int childEnded, int errorsFd, int64_t timeout, int64_t grace) {
  Watched w;
  const int64_t start = NowMilliseconds();
  int64_t nextSignalAt = timeout > 0 ? start + timeout * 1000 : -1;
  int nextSignal = SIGTERM;
  for (;;) {
    const pid_t reaped = ::waitpid(pid, &w.status, WNOHANG);
    if (reaped == pid) break;
    if (reaped < 0 && errno != EINTR) {
      w.status = 0;
      break;
    }
    pollfd watched[2] = {{childEnded, POLLIN, 0}, {errorsFd, POLLIN, 0}};
    int wait = -1;
    if (nextSignalAt >= 0) {
      const int64_t left = nextSignalAt - NowMilliseconds();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    const int ready = ::poll(watched, errorsFd >= 0 ? 2 : 1, wait);
    if (ready < 0 && errno != EINTR) break;
    if (watched[0].revents != 0) {
      signalfd_siginfo info;
      while (::read(childEnded, &info, sizeof info) > 0) {
      }
    }
    if (errorsFd >= 0 && watched[1].revents != 0 && !ReadErrors(errorsFd, w.kept, w.dropped)) {
      ::close(errorsFd);
      errorsFd = -1;
    }
    if (nextSignalAt >= 0 && NowMilliseconds() >= nextSignalAt) {
      ::kill(pid, nextSignal);
      w.timedOut = true;
      nextSignalAt = nextSignal == SIGTERM ? NowMilliseconds() + grace * 1000 : -1;
      nextSignal = SIGKILL;
    }
  }
  // What is left in the pipe; a descendant that keeps it open is not waited for.
  if (errorsFd >= 0) {
    while (ReadErrors(errorsFd, w.kept, w.dropped)) {
      pollfd more{errorsFd, POLLIN, 0};
      if (::poll(&more, 1, 0) <= 0) break;
    }
  }
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t timeout = 0;
  int64_t grace = 0;
  if (argc < 5 || !ReadSeconds(argv[1], timeout) || !ReadSeconds(argv[2], grace) ||
      (std::strcmp(argv[3], "capture") != 0 && std::strcmp(argv[3], "discard") != 0)) {
    Report("failed " + std::to_string(EINVAL) + "\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // SIGCHLD is taken through a signalfd; the program gets an empty mask.
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child, nullptr);
  const int childEnded = ::signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);

  int errors[2] = {-1, -1};
  const bool capture = std::strcmp(argv[3], "capture") == 0;
  if (childEnded < 0 || (capture && ::pipe2(errors, O_CLOEXEC) != 0)) {
    Report("failed " + std::to_string(errno) + "\n");
    return 1;
  }
  pid_t pid = 0;
  const int error = Start(argv + 4, errors[1], pid);
  if (errors[1] >= 0) ::close(errors[1]);
  if (error != 0) {
    Report("failed " + std::to_string(error) + "\n");
    return 1;
  }
  Report("started " + std::to_string(pid) + "\n");
  if (errors[0] >= 0) ::fcntl(errors[0], F_SETFL, O_NONBLOCK);

  const Watched end = WatchUntilEnd(pid, childEnded, errors[0], timeout, grace);
  const int status = end.status;
  const bool signalled = WIFSIGNALED(status);
  const int code = signalled ? WTERMSIG(status) : WEXITSTATUS(status);
  Report(std::string("ended ") + (signalled ? "signal " : "exit ") + std::to_string(code) + " " +
         (end.timedOut ? "1 " : "0 ") + std::to_string(end.kept.size()) + " " + std::to_string(end.dropped) + "\n" +
         end.kept);
  return 0;
}
