/*
 * Replaces the logging library with one that keeps opens, level changes and entries in the World.
 * OpenLog uses the option names to decide how to read its variable arguments, then settles the
 * answer and the handle. SetLogLevel stores one level shared by all handles, and IsLogEntryKept
 * answers from it. WriteLogEntry does not consult that level, so it also records entries that
 * IsLogEntryKept would turn down.
 */
#include "fakes/FakeLog.h"

#include <cstdarg>
#include <exception>
#include <string>

namespace lp::fakes {
namespace {

std::u16string Trim(std::u16string_view text) {
  while (!text.empty() && text.front() == u' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == u' ') text.remove_suffix(1);
  return std::u16string(text);
}

// The option names of "%A; %B;": "A", "B".
std::vector<std::u16string> OptionNames(std::u16string_view options) {
  // For "%Source; %Locking;" the first cut at 7 gives "Source" and leaves " %Locking;", which
  // gives "Locking". Blank pieces, as in ";;", are skipped, and a last option without a semicolon
  // still counts.
  std::vector<std::u16string> names;
  while (!options.empty()) {
    const auto end = options.find(u';');
    std::u16string name = Trim(options.substr(0, end));
    if (!name.empty() && name.front() == u'%') name.erase(0, 1);
    if (!name.empty()) names.push_back(std::move(name));
    if (end == std::u16string_view::npos) break;
    options.remove_prefix(end + 1);
  }
  return names;
}

// Turns a planned raise into a plain answer, because OpenLog reports failure by returning 0.
bool OpenFails() {
  try {
    TheWorld().faults.Hit("OpenLog");
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace
}  // namespace lp::fakes

extern "C" int32_t OpenLog(int32_t* handle, const char16_t* options, ...) {
  using namespace lp::fakes;
  World& world = TheWorld();
  OpenLogCall call;
  call.options = options == nullptr ? u"" : options;
  bool known = true;
  va_list args;
  va_start(args, options);
  // The arguments carry no types of their own, so they must be read in the order of the names and
  // with the type each name implies.
  for (const auto& name : OptionNames(call.options)) {
    if (name == u"Source" || name == u"CSV Log Path") {
      const char16_t* text = va_arg(args, const char16_t*);
      call.values.emplace_back(name, std::u16string(text == nullptr ? u"" : text));
    } else if (name == u"Locking" || name == u"Output Type" || name == u"CSV Limit") {
      call.values.emplace_back(name, static_cast<int32_t>(va_arg(args, int)));
    } else {
      // The type of this argument is unknown, so nothing after it can be read; the values read so
      // far stay in the record.
      known = false;
      break;
    }
  }
  va_end(args);
  // Asked even after an unknown option, so every open counts towards the nth one in the fault
  // plan.
  const bool failed = OpenFails();
  std::lock_guard lock(world.mutex);
  world.openLogCalls.push_back(std::move(call));
  const int32_t result = (known && !failed) ? world.openLogResult : 0;
  // A failed open leaves the caller's handle as it was.
  if (result != 0 && handle != nullptr) {
    *handle = world.logHandle;
  }
  return result;
}

extern "C" void SetLogLevel(int32_t handle, int32_t level) {
  using namespace lp::fakes;
  World& world = TheWorld();
  std::lock_guard lock(world.mutex);
  world.setLogLevelCalls.push_back(SetLogLevelCall{handle, level});
  world.logLevel = level;
}

extern "C" void WriteLogEntry(int32_t handle, int32_t level, int32_t severity, int32_t category,
                              int32_t eventId, const char16_t* format, ...) {
  using namespace lp::fakes;
  World& world = TheWorld();
  std::lock_guard lock(world.mutex);
  // Counted whether or not the entry is recorded; the arguments behind the format are not read, so
  // its placeholders stay unexpanded.
  ++world.logEntriesWritten;
  if (world.recordLogEntries) {
    world.logEntries.push_back(LogEntry{handle, level, severity, category, eventId,
                                        format == nullptr ? u"" : format,
                                        std::this_thread::get_id()});
  }
}

extern "C" int32_t IsLogEntryKept(int32_t /*handle*/, int32_t severity) {
  using namespace lp::fakes;
  World& world = TheWorld();
  std::lock_guard lock(world.mutex);
  ++world.keptQueries;
  if (world.logLevel == 3) return 1;
  if (world.logLevel == 1) return severity == kLogSeverityError ? 1 : 0;
  return 0;
}
