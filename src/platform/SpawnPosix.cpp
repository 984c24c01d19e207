#include "platform/SpawnPosix.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

extern char** environ;

namespace lp::platform {

namespace {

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

}  // namespace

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

}  // namespace lp::platform
