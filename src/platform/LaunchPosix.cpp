#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// The descriptor the supervisor writes its records on.
constexpr int kReportDescriptor = 3;

// How the supervisor is started: default signal dispositions, an empty signal
// mask, the null device as standard input, output and error, the report pipe
// as descriptor 3 and nothing else. Every call is checked: a launch that could
// not have its descriptors closed never runs.
class SpawnSettings {
 public:
  explicit SpawnSettings(int reportDescriptor) {
    if ((error_ = posix_spawnattr_init(&attributes)) != 0) return;
    attributesMade_ = true;
    if ((error_ = posix_spawn_file_actions_init(&actions)) != 0) return;
    actionsMade_ = true;
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    const int steps[] = {
        posix_spawnattr_setsigdefault(&attributes, &all),
        posix_spawnattr_setsigmask(&attributes, &none),
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0),
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0),
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0),
        posix_spawn_file_actions_adddup2(&actions, reportDescriptor, kReportDescriptor),
        posix_spawn_file_actions_addclosefrom_np(&actions, kReportDescriptor + 1),
    };
    for (int step : steps) {
      if (step != 0 && error_ == 0) error_ = step;
    }
  }
  ~SpawnSettings() {
    if (actionsMade_) posix_spawn_file_actions_destroy(&actions);
    if (attributesMade_) posix_spawnattr_destroy(&attributes);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  // 0, or the error of the first call that failed.
  int error() const { return error_; }

  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;

 private:
  int error_ = 0;
  bool attributesMade_ = false;
  bool actionsMade_ = false;
};

// ThreadSanitizer models every clone as a fork and resets its own state in the
// child, which would wreck that state in a child sharing our memory; under it
// the intermediate is forked instead (as it turns vfork into fork itself).
#if defined(__SANITIZE_THREAD__)
#define LP_FORK_INTERMEDIATE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LP_FORK_INTERMEDIATE 1
#endif
#endif
#ifndef LP_FORK_INTERMEDIATE
#define LP_FORK_INTERMEDIATE 0
#endif

// Code that runs in the intermediate, on its own stack and in memory it shares
// with this process: no instrumentation, which would try to track that stack
// and this process's state from there.
#if defined(__clang__) || defined(__GNUC__)
#define LP_INTERMEDIATE_CODE __attribute__((noinline, no_sanitize("address", "undefined", "thread")))
#else
#define LP_INTERMEDIATE_CODE
#endif

// What the intermediate is to start, and the answer it leaves behind: the
// spawn's result (0, or the error number of the failed spawn or exec), or
// kNoAnswer when it ended before it could give one.
struct SpawnRequest {
  const char* file;
  char* const* argv;
  const SpawnSettings* settings;
  int answer;
};

constexpr int kNoAnswer = -1;

// The intermediate's memory: a stack of its own above a guard page, with the
// request at its top. A cloned intermediate shares all of our memory anyway; a
// forked one needs the mapping shared for its answer to reach us.
class IntermediateMemory {
 public:
  static constexpr size_t kStackSize = 64 * 1024;

  IntermediateMemory() {
    page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    size_ = page_ + kStackSize + page_;
    constexpr int kSharing = LP_FORK_INTERMEDIATE ? MAP_SHARED : MAP_PRIVATE;
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, kSharing | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) {
      error_ = errno;
      return;
    }
    base_ = static_cast<char*>(p);
    if (::mprotect(base_, page_, PROT_NONE) != 0) error_ = errno;
  }
  ~IntermediateMemory() {
    if (base_ != nullptr) ::munmap(base_, size_);
  }
  IntermediateMemory(const IntermediateMemory&) = delete;
  IntermediateMemory& operator=(const IntermediateMemory&) = delete;

  // 0, or the error number of the failed mapping.
  int error() const { return error_; }
  // In the last page, above the stack.
  SpawnRequest* request() const { return reinterpret_cast<SpawnRequest*>(base_ + page_ + kStackSize); }
  // The stack grows down from here, the start of the request's page.
  void* stackTop() const { return base_ + page_ + kStackSize; }

 private:
  size_t page_ = 0;
  size_t size_ = 0;
  char* base_ = nullptr;
  int error_ = 0;
};

// The intermediate: spawns the program, leaves the answer and ends. It runs
// with every signal blocked, so no handler of the host runs in it (the
// program gets the default dispositions and an empty mask from the spawn
// attributes). A cloned intermediate also uses this thread's thread-local
// storage (errno among it), which this thread does not touch until the
// intermediate has ended. glibc's posix_spawn takes no lock and allocates
// nothing: it maps a stack for the program's start, clones with CLONE_VM |
// CLONE_VFORK itself and reports a failed exec, waiting for that failed child.
[[noreturn]] LP_INTERMEDIATE_CODE void RunIntermediate(SpawnRequest* request) {
  pid_t program = 0;
  const int answer = posix_spawn(&program, request->file, &request->settings->actions,
                                  &request->settings->attributes, request->argv, environ);
  __atomic_store_n(&request->answer, answer, __ATOMIC_RELEASE);
  ::_exit(0);
}

// Starts the intermediate and returns its process id, or -1 with errno set.
// clone with CLONE_VM | CLONE_VFORK copies neither this process's memory nor
// its page tables, so the cost does not grow with the host, and suspends this
// thread until the intermediate has ended (it never execs): when this
// returns, the answer is in place. A forked intermediate (see above) is
// awaited by the caller's waitpid instead.
#if LP_FORK_INTERMEDIATE
pid_t StartIntermediate(const IntermediateMemory& memory) {
  const pid_t pid = ::fork();
  if (pid == 0) RunIntermediate(memory.request());
  return pid;
}
#else
LP_INTERMEDIATE_CODE int IntermediateEntry(void* request) {
  RunIntermediate(static_cast<SpawnRequest*>(request));
}

pid_t StartIntermediate(const IntermediateMemory& memory) {
  return ::clone(IntermediateEntry, memory.stackTop(), CLONE_VM | CLONE_VFORK | SIGCHLD, memory.request());
}
#endif

// Starts `file` through a short-lived intermediate process: the intermediate
// spawns the program and ends at once, and this process reaps the
// intermediate (by its pid only), so the program is adopted by the system and
// never becomes a zombie of the host. Everything the intermediate uses is
// prepared before it starts: it only spawns, writes the answer and exits.
LaunchResult SpawnDetached(const char* file, char* const* argv, int reportDescriptor) {
  SpawnSettings settings(reportDescriptor);
  if (settings.error() != 0) return {false, settings.error()};
  IntermediateMemory memory;
  if (memory.error() != 0) return {false, memory.error()};
  SpawnRequest* request = memory.request();
  *request = SpawnRequest{file, argv, &settings, kNoAnswer};

  // With every signal blocked, no handler of the host runs in the intermediate.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t intermediate = StartIntermediate(memory);
  const int startError = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (intermediate < 0) return {false, startError};

  // The intermediate has ended or is ending; only it is waited for, never
  // another child of the host. ECHILD means the host reaps children itself
  // (or ignores SIGCHLD); nothing is left to do then. The memory is unmapped
  // only after this wait.
  int status = 0;
  while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
  }
  const int answer = __atomic_load_n(&request->answer, __ATOMIC_ACQUIRE);
  if (answer == kNoAnswer) return {false, EIO};
  if (answer != 0) return {false, answer};
  return {true, 0};
}

// A descriptor closed when its owner ends.
class UniqueDescriptor {
 public:
  UniqueDescriptor() = default;
  explicit UniqueDescriptor(int fd) : fd_(fd) {}
  ~UniqueDescriptor() { reset(); }
  UniqueDescriptor(UniqueDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueDescriptor& operator=(UniqueDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  UniqueDescriptor(const UniqueDescriptor&) = delete;
  UniqueDescriptor& operator=(const UniqueDescriptor&) = delete;

  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Where logicprocessor-supervise is: beside the module that holds this code,
// or in logicprocessor/ beside it (the installed layout, whatever the library
// folder is called). The first
// candidate when neither is there, so that the failed start names it.
std::string FindSupervisor() {
  namespace fs = std::filesystem;
  constexpr const char* kName = "logicprocessor-supervise";
  Dl_info info{};
  fs::path folder = ".";
  if (::dladdr(reinterpret_cast<void*>(&FindSupervisor), &info) != 0 && info.dli_fname != nullptr) {
    std::error_code error;
    const fs::path module = fs::canonical(info.dli_fname, error);
    folder = error ? fs::path(info.dli_fname).parent_path() : module.parent_path();
  }
  const fs::path candidates[] = {folder / kName, folder / "logicprocessor" / kName};
  for (const fs::path& candidate : candidates) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.lexically_normal().string();
  }
  return candidates[0].string();
}

// Splits the first line off `received`; false while it is not complete.
bool TakeLine(std::string& received, std::string& line) {
  const size_t end = received.find('\n');
  if (end == std::string::npos) return false;
  line.assign(received, 0, end);
  received.erase(0, end + 1);
  return true;
}

// Waits for the supervisor's first record: "started PID" or "failed ERRNO".
// The supervisor answers as soon as its spawn returned; a supervisor that
// ends or stays silent for a minute gives EIO.
LaunchResult AwaitStart(int report, std::string& received) {
  constexpr int kAnswerMilliseconds = 60 * 1000;
  std::string line;
  char buffer[512];
  while (!TakeLine(received, line)) {
    pollfd ready{report, POLLIN, 0};
    const int polled = ::poll(&ready, 1, kAnswerMilliseconds);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return {false, EIO};
    const ssize_t n = ::read(report, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {false, EIO};
    received.append(buffer, static_cast<size_t>(n));
  }
  if (line.rfind("started ", 0) == 0) return {true, 0};
  if (line.rfind("failed ", 0) == 0) {
    const int error = std::atoi(line.c_str() + 7);
    return {false, error > 0 ? error : EIO};
  }
  return {false, EIO};
}

// Reads the end record from `received` once it is whole:
// "ended exit|signal CODE TIMEDOUT KEPT DROPPED\n" and KEPT bytes.
bool ParseEnd(std::string& received, ProgramEnd& end) {
  const size_t lineEnd = received.find('\n');
  if (lineEnd == std::string::npos) return false;
  char kind[8] = {};
  long long code = 0;
  int timedOut = 0;
  unsigned long long kept = 0;
  unsigned long long dropped = 0;
  const std::string line = received.substr(0, lineEnd);
  if (std::sscanf(line.c_str(), "ended %7s %lld %d %llu %llu", kind, &code, &timedOut, &kept, &dropped) != 5) {
    received.clear();
    end = ProgramEnd{};
    end.lost = true;
    return true;
  }
  if (received.size() - lineEnd - 1 < kept) return false;
  end = ProgramEnd{};
  end.signalled = std::string_view(kind) == "signal";
  end.code = static_cast<int32_t>(code);
  end.timedOut = timedOut != 0;
  end.errors.assign(received, lineEnd + 1, kept);
  end.errorsDropped = dropped;
  received.clear();
  return true;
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

struct ProgramWatchState {
  UniqueDescriptor report;
  std::string received;  // records not complete yet
};

ProgramWatch::ProgramWatch() = default;
ProgramWatch::~ProgramWatch() = default;
ProgramWatch::ProgramWatch(ProgramWatch&&) noexcept = default;
ProgramWatch& ProgramWatch::operator=(ProgramWatch&&) noexcept = default;

bool ProgramWatch::Active() const { return state_ != nullptr; }

bool ProgramWatch::Poll(ProgramEnd& end) noexcept {
  if (state_ == nullptr) return false;
  try {
    bool closed = false;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(state_->report.get(), buffer, sizeof buffer);
      if (n > 0) {
        state_->received.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      closed = n == 0 || errno != EAGAIN;
      break;
    }
    if (ParseEnd(state_->received, end)) {
      state_.reset();
      return true;
    }
    if (!closed) return false;
    end = ProgramEnd{};
    end.lost = true;
    state_.reset();
    return true;
  } catch (...) {
    // Out of memory while reading: the end is reported as lost.
    end = ProgramEnd{};
    end.lost = true;
    state_.reset();
    return true;
  }
}

std::string SupervisorPath() {
  static const std::string path = FindSupervisor();
  return path;
}

LaunchResult Launch(std::u16string_view program, const std::vector<std::u16string>& arguments,
                    const LaunchOptions& options, ProgramWatch& watch) noexcept {
  try {
    watch.state_.reset();
    if (program.find(u'\0') != std::u16string_view::npos) return {false, EINVAL};
    for (const std::u16string& argument : arguments) {
      if (argument.find(u'\0') != std::u16string::npos) return {false, EINVAL};
    }
    const std::string supervisor = SupervisorPath();
    std::vector<std::string> texts{supervisor, std::to_string(options.timeoutSeconds),
                                   std::to_string(options.graceSeconds),
                                   options.captureErrors ? "capture" : "discard",
                                   lp::text::ToUtf8(program)};
    for (const std::u16string& argument : arguments) texts.push_back(lp::text::ToUtf8(argument));
    std::vector<char*> argv;
    argv.reserve(texts.size() + 1);
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    // The report pipe: its write end above the standard descriptors (so that
    // moving it to 3 never meets itself), both ends closed on exec here.
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) return {false, errno};
    UniqueDescriptor readEnd(ends[0]);
    UniqueDescriptor pipeWriteEnd(ends[1]);
    UniqueDescriptor writeEnd(::fcntl(pipeWriteEnd.get(), F_DUPFD_CLOEXEC, 10));
    if (writeEnd.get() < 0) return {false, errno};
    pipeWriteEnd.reset();

    const LaunchResult spawned = SpawnDetached(supervisor.c_str(), argv.data(), writeEnd.get());
    writeEnd.reset();
    if (!spawned.started) return spawned;

    auto state = std::make_unique<ProgramWatchState>();
    state->report = std::move(readEnd);
    const LaunchResult answer = AwaitStart(state->report.get(), state->received);
    if (answer.started) {
      ::fcntl(state->report.get(), F_SETFL, O_NONBLOCK);
      watch.state_ = std::move(state);
    }
    return answer;
  } catch (const std::bad_alloc&) {
    return {false, ENOMEM};
  } catch (...) {
    return {false, EINVAL};
  }
}

}  // namespace lp::platform
