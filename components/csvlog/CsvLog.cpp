// The exported functions of the logging library and the table of open logs.
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LogFile.h"
#include "LogOptions.h"
#include "LogRecord.h"
#include "logicprocessor/Log.h"
#include "logicprocessor/common/Utf.h"

namespace lp::csvlog {
namespace {

constexpr int32_t kOutputTypeCsv = 2;
constexpr int32_t kDefaultLevel = 3;
constexpr size_t kMaxLogs = 1024;
// A thread's record buffer is kept for its next entry unless a huge message
// made it grow beyond this.
constexpr size_t kKeptBufferCapacity = 64 * 1024;

// One open log: what its handle stands for.
struct Log {
  std::string quotedSource;
  std::atomic<int32_t> level{kDefaultLevel};
  LogFile* file = nullptr;  // owned by the registry, shared by the logs of one path
};

// Logs are never closed (the contract has no close), so everything here lives
// until the process ends and is reached from statics: nothing is destroyed
// while a late thread may still be writing, and the descriptors close with
// the process. No entry is lost that way, since nothing is buffered.
constinit std::array<std::atomic<Log*>, kMaxLogs> openLogs{};

struct Registry {
  std::mutex mutex;  // guards filesByPath, logs and openLogs' writers
  std::map<std::string, std::unique_ptr<LogFile>> filesByPath;
  std::vector<std::unique_ptr<Log>> logs;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

Log* FindLog(int32_t handle) {
  if (handle < 1 || static_cast<size_t>(handle) > kMaxLogs) return nullptr;
  return openLogs[static_cast<size_t>(handle) - 1].load(std::memory_order_acquire);
}

bool IsKept(int32_t level, int32_t severity) { return level >= 3 || severity <= level; }

int64_t ThreadId() {
  static thread_local const int64_t id = static_cast<int64_t>(::gettid());
  return id;
}

struct OpenRequest {
  const char16_t* source = nullptr;
  int32_t locking = 1;
  const char16_t* path = nullptr;
  int32_t outputType = kOutputTypeCsv;
  int32_t limit = 0;
};

std::u16string_view View(const char16_t* text) {
  return text == nullptr ? std::u16string_view{} : std::u16string_view(text);
}

// Registers a log for `request`; answers its handle, or 0.
int32_t Open(const OpenRequest& request) {
  if (request.outputType != kOutputTypeCsv || request.path == nullptr) return 0;
  const std::string path = text::ToUtf8(View(request.path));
  if (path.empty() || path.find('\0') != std::string::npos) return 0;
  auto log = std::make_unique<Log>();
  AppendQuoted(log->quotedSource, text::ToUtf8(View(request.source)));

  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  if (registry.logs.size() >= kMaxLogs) return 0;
  // Logs of the same path share one file, so they share its lock and its
  // rotation; the file keeps the limit of the first open.
  auto found = registry.filesByPath.find(path);
  if (found == registry.filesByPath.end()) {
    std::unique_ptr<LogFile> file = LogFile::Open(path, request.limit);
    if (!file) return 0;
    found = registry.filesByPath.emplace(path, std::move(file)).first;
  }
  log->file = found->second.get();
  const size_t index = registry.logs.size();
  registry.logs.push_back(std::move(log));
  openLogs[index].store(registry.logs.back().get(), std::memory_order_release);
  return static_cast<int32_t>(index + 1);
}

}  // namespace
}  // namespace lp::csvlog

using lp::csvlog::Log;
using lp::csvlog::LogOption;

// Writers are always serialised, whatever the Locking value: an uncontended
// lock costs nothing next to the write itself, and a log shared by threads
// that the caller forgot to declare stays whole.
extern "C" int32_t OpenLog(int32_t* handle, const char16_t* options, ...) {
  try {
    if (handle != nullptr) *handle = 0;
    if (handle == nullptr || options == nullptr) return 0;
    const auto names = lp::csvlog::ParseOptionList(options);
    if (!names) return 0;
    lp::csvlog::OpenRequest request;
    va_list values;
    va_start(values, options);
    for (LogOption option : *names) {
      switch (option) {
        case LogOption::kSource: request.source = va_arg(values, const char16_t*); break;
        case LogOption::kLocking: request.locking = va_arg(values, int32_t); break;
        case LogOption::kCsvLogPath: request.path = va_arg(values, const char16_t*); break;
        case LogOption::kOutputType: request.outputType = va_arg(values, int32_t); break;
        case LogOption::kCsvLimit: request.limit = va_arg(values, int32_t); break;
      }
    }
    va_end(values);
    *handle = lp::csvlog::Open(request);
    return *handle != 0 ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

extern "C" void SetLogLevel(int32_t handle, int32_t level) {
  if (Log* log = lp::csvlog::FindLog(handle)) log->level.store(level, std::memory_order_relaxed);
}

extern "C" int32_t IsLogEntryKept(int32_t handle, int32_t severity) {
  const Log* log = lp::csvlog::FindLog(handle);
  return log != nullptr && lp::csvlog::IsKept(log->level.load(std::memory_order_relaxed), severity)
             ? 1
             : 0;
}

// The argument list is never read: every conversion but "%%" is written as
// it stands.
extern "C" void WriteLogEntry(int32_t handle, int32_t level, int32_t severity,
                              int32_t /*category*/, int32_t /*eventId*/, const char16_t* format,
                              ...) {
  try {
    Log* log = lp::csvlog::FindLog(handle);
    if (log == nullptr || !lp::csvlog::IsKept(log->level.load(std::memory_order_relaxed), severity)) {
      return;
    }
    static thread_local std::string record;
    lp::csvlog::BuildRecord(record, level, severity, log->quotedSource, lp::csvlog::ThreadId(),
                            lp::text::ToUtf8(lp::csvlog::View(format)));
    log->file->Append(record);
    if (record.capacity() > lp::csvlog::kKeptBufferCapacity) std::string().swap(record);
  } catch (...) {
    // The log reports nothing to its writers; a record that cannot be made
    // (no memory) is the only one lost.
  }
}
