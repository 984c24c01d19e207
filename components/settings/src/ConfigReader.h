// Reading and checking a configuration text into a snapshot.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Snapshot.h"
#include "logicprocessor/settings/Configuration.h"

namespace lp::settings {

struct ReadResult {
  std::shared_ptr<const Snapshot> snapshot;  // null when there is any error
  std::vector<ConfigError> errors;           // in the order of their places in the file
};

// Reads `text`, the configuration named `file` in errors. Relative paths in it
// (the log directory, an SQLite database file) resolve against
// `baseDirectory`; an empty `baseDirectory` leaves them relative.
ReadResult ReadConfiguration(std::string_view text, const std::string& file, const std::string& baseDirectory);

}  // namespace lp::settings
