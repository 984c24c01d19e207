// The diagnostic log of the core: every message goes through LogMessage or
// LogFormat into the logging library's CSV log.
//
// Levels: 0 error, 1 warning, 2 information. Errors are handed over with
// severity 1, warnings and information with severity 3.
//
// The log is opened by the first message, through the general settings
// (directory and debug flag), and stays open for the life of the process; a
// failed open is tried again by the next message. Every "%" of a message is
// doubled before it reaches the logging library, which reads it as a format.
//
// A message the log would not keep costs one question to the logging library:
// LogFormat formats its values only when the entry is kept, so a dropped line
// makes no text and allocates nothing. Neither function raises.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lp {

inline constexpr int32_t kLogError = 0;
inline constexpr int32_t kLogWarning = 1;
inline constexpr int32_t kLogInformation = 2;

namespace detail {
// What the open log keeps: kLogKnown once the log is open, with kKeepsErrors
// and kKeepsOthers for the severities it keeps; 0 while it is not open.
inline constexpr uint32_t kKeepsErrors = 1;
inline constexpr uint32_t kKeepsOthers = 2;
inline constexpr uint32_t kLogKnown = 4;
extern std::atomic<uint32_t> keptLevels;

// Whether a message of `level` is known to be dropped: the log is open and
// does not keep its severity. The one question on the path of a dropped line.
inline bool Dropped(int32_t level) noexcept {
  const uint32_t kept = keptLevels.load(std::memory_order_relaxed);
  return (kept & kLogKnown) != 0 && (kept & (level == kLogError ? kKeepsErrors : kKeepsOthers)) == 0;
}

void WriteMessage(int32_t level, std::u16string_view text) noexcept;
}  // namespace detail

// Logs `text` as it stands. The forms for a zero-terminated text measure it
// only when the line is kept.
inline void LogMessage(int32_t level, std::u16string_view text) noexcept {
  if (detail::Dropped(level)) return;
  detail::WriteMessage(level, text);
}
inline void LogMessage(int32_t level, const char16_t* text) noexcept {
  if (detail::Dropped(level)) return;
  detail::WriteMessage(level, text == nullptr ? std::u16string_view() : std::u16string_view(text));
}

// One value of a LogFormat message: a text for "%s" or an integer for "%d".
class LogArg {
 public:
  LogArg(std::u16string_view text) : text_(text) {}  // NOLINT: implicit on purpose
  LogArg(const std::u16string& text) : text_(text) {}  // NOLINT
  LogArg(const char16_t* text) : text_(text == nullptr ? u"" : text) {}  // NOLINT
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char16_t>)
  LogArg(T number) : number_(static_cast<int64_t>(number)), isText_(false) {}  // NOLINT

  bool isText() const { return isText_; }
  std::u16string_view text() const { return text_; }
  int64_t number() const { return number_; }

 private:
  std::u16string_view text_;
  int64_t number_ = 0;
  bool isText_ = true;
};

namespace detail {
void LogFormatted(int32_t level, std::u16string_view format, const LogArg* args,
                  size_t count) noexcept;
// Forgets the open log, so that the next message opens it again. For tests.
void ResetLogForTests() noexcept;
}  // namespace detail

// Logs `format` with its placeholders replaced, printf style: "%s" takes the
// next value as text, "%d" (also "%i", "%u") as a decimal integer, "%%" is one
// "%". A placeholder without a value, or of another kind, stays as it stands.
// The values are only read, and only when the entry would be kept.
template <class Format, class... Args>
void LogFormat(int32_t level, const Format& formatText, const Args&... args) noexcept {
  if (detail::Dropped(level)) return;
  const std::u16string_view format(formatText);
  if constexpr (sizeof...(Args) == 0) {
    detail::LogFormatted(level, format, nullptr, 0);
  } else {
    const LogArg values[] = {LogArg(args)...};
    detail::LogFormatted(level, format, values, sizeof...(Args));
  }
}

}  // namespace lp
