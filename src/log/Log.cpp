#include "log/Log.h"

#include <atomic>
#include <mutex>

#include "logicprocessor/Log.h"
#include "logicprocessor/RulesSettings.h"
#include "logicprocessor/common/Released.h"
#include "platform/Library.h"
#include "platform/Path.h"

namespace lp {
namespace {

constexpr std::u16string_view kLogFileName = u"LogicProcessor.csv";
constexpr const char16_t* kLogOptions =
    u"%Source; %Locking; %CSV Log Path; %Output Type; %CSV Limit;";
constexpr int32_t kLockingOn = 1;
constexpr int32_t kOutputCsv = 2;
constexpr int32_t kCsvLimit = 0x500000;
constexpr int32_t kLogLevelAll = 3;
constexpr int32_t kLogLevelErrors = 1;

// Zero until an open succeeded; then the log stays open for the process.
std::atomic<int32_t> openResult{0};
// What the last OpenLog wrote (or 0); read by every writer.
std::atomic<int32_t> logHandle{0};
using detail::kKeepsErrors;
using detail::kKeepsOthers;
using detail::kLogKnown;
using detail::keptLevels;
// Serialises opening, so that two threads logging first at once open once.
// (Constant-initialised where std::mutex has a constexpr constructor, as on
// Linux; MinGW-w64's has none.)
std::mutex openMutex;

int32_t SeverityOf(int32_t level) {
  return level == kLogError ? kLogSeverityError : kLogSeverityInformation;
}

void Hand(int32_t level, const std::u16string& escaped);

// The settings end while the log is being opened, under openMutex: a Release
// that raises is written straight to the log when it opened (LogMessage would
// wait for the mutex), and goes no further.
void LogSettingsReleaseRaised() noexcept {
  try {
    if (openResult.load(std::memory_order_acquire) != 0 &&
        (keptLevels.load(std::memory_order_relaxed) & kKeepsErrors) != 0) {
      Hand(kLogError, u"Unexpected exception when releasing general settings");
    }
  } catch (...) {
  }
}

void OpenLogFile() {
  Released<IGeneralSettings> settings(CreateGeneralSettings(), ReleaseObject{LogSettingsReleaseRaised});
  if (settings == nullptr) {
    return;
  }
  const char16_t* directory = settings->GetLogDirectory();
  std::u16string path = directory == nullptr ? std::u16string() : std::u16string(directory);
  path += platform::PathSeparator();
  path += kLogFileName;
  int32_t handle = logHandle.load();
  const int32_t result = OpenLog(&handle, kLogOptions, u"LogicProcessor", kLockingOn,
                                 path.c_str(), kOutputCsv, kCsvLimit);
  logHandle.store(handle);
  // The level is set whether or not the open succeeded, and before other
  // threads see the log open. An open that succeeded stays open even when
  // the settings fail now: the library is never asked to open twice.
  try {
    SetLogLevel(handle, settings->IsDebugLogging() ? kLogLevelAll : kLogLevelErrors);
  } catch (...) {
    if (result != 0) keptLevels.store(kLogKnown | kKeepsErrors | kKeepsOthers);
    openResult.store(result, std::memory_order_release);
    throw;
  }
  // The core alone sets the level of its log, once, here: the logging
  // library's answer for each severity is asked now and kept. A library
  // without IsLogEntryKept (it is not one of the three operations every
  // logging library has) is handed every message and keeps what its level says.
  if (result != 0) {
    using IsKept = int32_t (*)(int32_t handle, int32_t severity);
    const auto isKept = reinterpret_cast<IsKept>(platform::FindLoggingFunction("IsLogEntryKept"));
    if (isKept == nullptr) {
      keptLevels.store(kLogKnown | kKeepsErrors | kKeepsOthers);
    } else {
      keptLevels.store(kLogKnown | (isKept(handle, kLogSeverityError) != 0 ? kKeepsErrors : 0) |
                       (isKept(handle, kLogSeverityInformation) != 0 ? kKeepsOthers : 0));
    }
  }
  openResult.store(result, std::memory_order_release);
}

// Opens the log when it is not open. True when it is open afterwards.
bool EnsureOpen() {
  if (openResult.load(std::memory_order_acquire) != 0) {
    return true;
  }
  std::lock_guard lock(openMutex);
  if (openResult.load(std::memory_order_acquire) == 0) {
    try {
      OpenLogFile();
    } catch (...) {
      // A settings object that cannot be had leaves the log closed; the next
      // message tries again.
    }
  }
  return openResult.load(std::memory_order_acquire) != 0;
}

// Whether a message of `level` is to be made and handed over. A log that did
// not open is still written to, as its handle stands.
bool WillWrite(int32_t level) {
  if (!EnsureOpen()) {
    return true;
  }
  return (keptLevels.load(std::memory_order_relaxed) &
          (level == kLogError ? kKeepsErrors : kKeepsOthers)) != 0;
}

void Hand(int32_t level, const std::u16string& escaped) {
  WriteLogEntry(logHandle.load(), level, SeverityOf(level), 0, 0, escaped.c_str());
}

void AppendEscaped(std::u16string& out, std::u16string_view text) {
  for (char16_t c : text) {
    out += c;
    if (c == u'%') out += u'%';
  }
}

void AppendNumber(std::u16string& out, int64_t number) {
  char16_t digits[24];
  size_t at = sizeof digits / sizeof digits[0];
  uint64_t magnitude = number < 0 ? 0 - static_cast<uint64_t>(number) : static_cast<uint64_t>(number);
  do {
    digits[--at] = static_cast<char16_t>(u'0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (number < 0) digits[--at] = u'-';
  out.append(digits + at, sizeof digits / sizeof digits[0] - at);
}

}  // namespace

namespace detail {

std::atomic<uint32_t> keptLevels{0};

void WriteMessage(int32_t level, std::u16string_view text) noexcept {
  try {
    if (!WillWrite(level)) {
      return;
    }
    std::u16string escaped;
    escaped.reserve(text.size() + 8);
    AppendEscaped(escaped, text);
    Hand(level, escaped);
  } catch (...) {
    // The log reports nothing to its callers.
  }
}

void LogFormatted(int32_t level, std::u16string_view format, const LogArg* args,
                  size_t count) noexcept {
  try {
    if (!WillWrite(level)) {
      return;
    }
    std::u16string out;
    out.reserve(format.size() + 32);
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
      const char16_t c = format[i];
      if (c != u'%' || i + 1 == format.size()) {
        AppendEscaped(out, std::u16string_view(&format[i], 1));
        continue;
      }
      const char16_t conversion = format[i + 1];
      if (conversion == u'%') {
        out += u"%%";
        ++i;
        continue;
      }
      const bool wantsText = conversion == u's';
      const bool wantsNumber = conversion == u'd' || conversion == u'i' || conversion == u'u';
      if ((wantsText || wantsNumber) && next < count && args[next].isText() == wantsText) {
        const LogArg& arg = args[next++];
        if (wantsText) {
          AppendEscaped(out, arg.text());
        } else {
          AppendNumber(out, arg.number());
        }
        ++i;
        continue;
      }
      // Written as it stands (escaped, so the logging library prints it too).
      out += u"%%";
    }
    Hand(level, out);
  } catch (...) {
    // The log reports nothing to its callers.
  }
}

void ResetLogForTests() noexcept {
  std::lock_guard lock(openMutex);
  openResult.store(0);
  logHandle.store(0);
  keptLevels.store(0);
}

}  // namespace detail
}  // namespace lp
