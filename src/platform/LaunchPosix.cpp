#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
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
#include "platform/SpawnPosix.h"

namespace lp::platform {

namespace {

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
