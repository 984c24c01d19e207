#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "logicprocessor/common/Utf.h"
#include "platform/Launch.h"

extern char** environ;

namespace lp::platform {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Characters that a backslash escapes inside double quotes.
bool IsEscapableInDoubleQuotes(char c) {
  return c == '$' || c == '`' || c == '"' || c == '\\' || c == '\n';
}

// The attributes every launched program gets: default signal dispositions, an
// empty signal mask and no descriptor beyond 0, 1 and 2.
class SpawnSettings {
 public:
  SpawnSettings() {
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
};

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { Close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Starts `file` through a short-lived intermediate process: the intermediate
// spawns the program and ends at once, and this process reaps the
// intermediate, so the program is adopted by the system and never becomes a
// zombie of the host. The intermediate reports the spawn's answer (which
// includes a failed exec) through a pipe. Everything the intermediate uses is
// prepared before the fork: it only spawns, writes and exits.
LaunchResult SpawnDetached(const char* file, char* const* argv) {
  SpawnSettings settings;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {false, errno};
  Descriptor readEnd(fds[0]);
  Descriptor writeEnd(fds[1]);

  // With every signal blocked, no handler of the host runs in the intermediate.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t intermediate = ::fork();
  if (intermediate == 0) {
    pid_t program = 0;
    int answer = posix_spawnp(&program, file, &settings.actions, &settings.attributes, argv, environ);
    ssize_t written;
    do {
      written = ::write(writeEnd.get(), &answer, sizeof answer);
    } while (written < 0 && errno == EINTR);
    ::_exit(0);
  }
  const int forkError = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  writeEnd.Close();
  if (intermediate < 0) return {false, forkError};

  int answer = 0;
  size_t received = 0;
  auto* bytes = reinterpret_cast<char*>(&answer);
  while (received < sizeof answer) {
    const ssize_t n = ::read(readEnd.get(), bytes + received, sizeof answer - received);
    if (n > 0) {
      received += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  // The intermediate ends right after its write. ECHILD means the host reaps
  // children itself (or ignores SIGCHLD); nothing is left to do then.
  int status = 0;
  while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
  }
  if (received != sizeof answer) return {false, EIO};
  if (answer != 0) return {false, answer};
  return {true, 0};
}

}  // namespace

bool SplitArguments(std::string_view parameters, std::vector<std::string>& arguments) {
  arguments.clear();
  std::string word;
  bool inWord = false;
  const size_t n = parameters.size();
  size_t i = 0;
  while (i < n) {
    const char c = parameters[i];
    if (IsBlank(c)) {
      if (inWord) {
        arguments.push_back(std::move(word));
        word.clear();
        inWord = false;
      }
      ++i;
    } else if (c == '\\') {
      if (i + 1 == n) {
        // A backslash at the very end has nothing to escape: it stays.
        word.push_back('\\');
        inWord = true;
        ++i;
      } else if (parameters[i + 1] == '\n') {
        i += 2;
      } else {
        word.push_back(parameters[i + 1]);
        inWord = true;
        i += 2;
      }
    } else if (c == '\'') {
      const size_t close = parameters.find('\'', i + 1);
      if (close == std::string_view::npos) return false;
      word.append(parameters.substr(i + 1, close - i - 1));
      inWord = true;
      i = close + 1;
    } else if (c == '"') {
      inWord = true;
      ++i;
      bool closed = false;
      while (i < n) {
        const char d = parameters[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < n && IsEscapableInDoubleQuotes(parameters[i + 1])) {
          if (parameters[i + 1] != '\n') word.push_back(parameters[i + 1]);
          i += 2;
        } else {
          word.push_back(d);
          ++i;
        }
      }
      if (!closed) return false;
    } else {
      word.push_back(c);
      inWord = true;
      ++i;
    }
  }
  if (inWord) arguments.push_back(std::move(word));
  return true;
}

LaunchResult Launch(std::u16string_view program, std::u16string_view parameters) noexcept {
  try {
    if (program.find(u'\0') != std::u16string_view::npos ||
        parameters.find(u'\0') != std::u16string_view::npos) {
      return {false, EINVAL};
    }
    const std::string file = lp::text::ToUtf8(program);
    std::vector<std::string> arguments;
    if (!SplitArguments(lp::text::ToUtf8(parameters), arguments)) return {false, EINVAL};

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(file.c_str()));
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    return SpawnDetached(file.c_str(), argv.data());
  } catch (const std::bad_alloc&) {
    return {false, ENOMEM};
  } catch (...) {
    return {false, EINVAL};
  }
}

}  // namespace lp::platform
