/*
 * Keeps the configuration in force for the process and replaces it whole: a file or text is read
 * into a new snapshot, which is swapped in only when it has no mistakes, so a failed load leaves
 * the former one in force. Loads and unloads hold `loadMutex` throughout but `mutex` only for the
 * swap, so a reader of the current snapshot does not wait for parsing. The check functions do the
 * same reading and install nothing. When a snapshot is asked for and none is in force, the file
 * named by the environment variable is loaded on the spot.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "ConfigReader.h"
#include "ConfigState.h"
#include "logicprocessor/settings/Configuration.h"

namespace lp::settings {
namespace {

struct State {
  std::mutex loadMutex;  // held through every load and reload, taken before `mutex`
  std::mutex mutex;      // guards `current` and `path`, held only to read or swap them
  std::shared_ptr<const Snapshot> current;
  std::string path;  // the file `current` was read from; empty for a text
};

State& TheState() {
  static State state;
  return state;
}

struct FileText {
  std::string text;
  std::vector<ConfigError> errors;
};

// The message in ReadFile spells out 16 MiB by hand, and ConfigReader.cpp has its own bound of the
// same size; change them together.
constexpr size_t kMaxFileBytes = 16u << 20;

FileText ReadFile(const std::string& path) {
  FileText out;
  std::error_code ec;
  // A missing path gives false here instead of an exception, and is then reported by the failed
  // open below.
  if (std::filesystem::is_directory(path, ec)) {
    out.errors.push_back({path, 0, 0, "is a directory, not a configuration file"});
    return out;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code why(errno, std::generic_category());
    out.errors.push_back({path, 0, 0, "cannot be read: " + why.message()});
    return out;
  }
  // Read at most one byte past the bound, so that neither a huge file nor an
  // endless one (a device, a pipe) is read further.
  char buffer[1 << 16];
  // The size is tested before each 64 KiB buffer. A file of exactly 16 MiB fills 256 of them,
  // passes the test once more, reads 0 bytes and is accepted; a longer one gets a further buffer
  // and is refused below.
  while (out.text.size() <= kMaxFileBytes && in.read(buffer, sizeof buffer).gcount() > 0) {
    out.text.append(buffer, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) {
    out.errors.push_back({path, 0, 0, "cannot be read"});
  } else if (out.text.size() > kMaxFileBytes) {
    out.errors.push_back({path, 0, 0, "the file is larger than 16 MiB"});
  }
  return out;
}

// Works on the path's text only, without following links: with /srv as the working directory,
// "conf/../a.yaml" becomes "/srv/a.yaml". If the working directory cannot be had, the path stays
// as given.
std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

// Reads `path`; with no mistake, installs it. The caller holds loadMutex.
std::vector<ConfigError> LoadFileLocked(const std::string& path, bool install) {
  FileText file = ReadFile(path);
  if (!file.errors.empty()) return file.errors;
  std::string absolute = AbsolutePath(path);
  std::string base = std::filesystem::path(absolute).parent_path().string();
  ReadResult result = ReadConfiguration(file.text, path, base);
  // With `install` false the function ends here, before it touches the shared state.
  if (!result.errors.empty() || !install) return result.errors;
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  state.current = std::move(result.snapshot);
  // The absolute path is kept so that a later reload finds the same file even if the working
  // directory has changed.
  state.path = absolute;
  return {};
}

}  // namespace

std::string FormatConfigError(const ConfigError& error) {
  if (error.line <= 0) return error.file + ": " + error.message;
  return error.file + ":" + std::to_string(error.line) + ":" + std::to_string(error.column) + ": " +
         error.message;
}

std::string FormatConfigErrors(const std::vector<ConfigError>& errors) {
  std::string out;
  for (const auto& error : errors) out += FormatConfigError(error) + "\n";
  return out;
}

std::vector<ConfigError> LoadConfiguration(const std::string& path) {
  std::lock_guard load(TheState().loadMutex);
  return LoadFileLocked(path, true);
}

std::vector<ConfigError> CheckConfiguration(const std::string& path) {
  return LoadFileLocked(path, false);
}

std::vector<ConfigError> ReloadConfiguration() {
  State& state = TheState();
  std::lock_guard load(state.loadMutex);
  std::string path;
  bool fromText = false;
  {
    // This scope must close before LoadFileLocked, which locks `mutex` again; a std::mutex cannot
    // be taken twice by one thread.
    std::lock_guard lock(state.mutex);
    path = state.path;
    fromText = path.empty() && state.current;
  }
  if (fromText) {
    return {{"", 0, 0, "the configuration in force was loaded from a text; there is no file to read again"}};
  }
  if (path.empty()) {
    const char* env = std::getenv(kConfigEnvironmentVariable);
    if (!env || !*env) {
      return {{"", 0, 0,
               std::string("no configuration file was loaded and ") + kConfigEnvironmentVariable +
                   " is not set"}};
    }
    path = env;
  }
  return LoadFileLocked(path, true);
}

std::vector<ConfigError> LoadConfigurationText(std::string_view text, const std::string& name,
                                               const std::string& baseDirectory) {
  State& state = TheState();
  std::lock_guard load(state.loadMutex);
  ReadResult result = ReadConfiguration(text, name, baseDirectory);
  if (!result.errors.empty()) return result.errors;
  std::lock_guard lock(state.mutex);
  state.current = std::move(result.snapshot);
  // An empty path beside a snapshot is how ReloadConfiguration knows that a text is in force.
  state.path.clear();
  return {};
}

std::vector<ConfigError> CheckConfigurationText(std::string_view text, const std::string& name,
                                                const std::string& baseDirectory) {
  return ReadConfiguration(text, name, baseDirectory).errors;
}

std::string ConfigurationPath() {
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  return state.path;
}

void UnloadConfiguration() {
  State& state = TheState();
  std::lock_guard load(state.loadMutex);
  std::shared_ptr<const Snapshot> old;
  {
    std::lock_guard lock(state.mutex);
    old = std::move(state.current);
    state.path.clear();
  }
  // `old` is freed here, outside the lock, when nothing else holds it.
}

std::shared_ptr<const Snapshot> CurrentSnapshot() {
  State& state = TheState();
  {
    std::lock_guard lock(state.mutex);
    if (state.current) return state.current;
  }
  std::lock_guard load(state.loadMutex);
  {
    std::lock_guard lock(state.mutex);
    if (state.current) return state.current;  // loaded by another thread meanwhile
  }
  const char* env = std::getenv(kConfigEnvironmentVariable);
  if (!env || !*env) {
    throw std::runtime_error(std::string("no configuration is loaded: load one or set ") +
                             kConfigEnvironmentVariable + " to the path of the configuration file");
  }
  // LoadConfiguration would lock `loadMutex` a second time, so the inner function is called. A
  // failure is not remembered: the next call reads the file again.
  auto errors = LoadFileLocked(env, true);
  if (!errors.empty()) {
    throw std::runtime_error(std::string("the configuration file named by ") + kConfigEnvironmentVariable +
                             " is refused:\n" + FormatConfigErrors(errors));
  }
  // `loadMutex` is still held, so no unload can have come between the install and this read.
  std::lock_guard lock(state.mutex);
  return state.current;
}

std::shared_ptr<const Snapshot> CurrentSnapshotIfAny() noexcept {
  try {
    return CurrentSnapshot();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace lp::settings
