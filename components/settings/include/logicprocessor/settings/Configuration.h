// Loading, checking and reloading the product's configuration file.
//
// Conventions:
//  1. The configuration is one YAML file (docs/configuration.md). It is read and
//     checked once into an immutable snapshot; CreateRulesSettings and
//     CreateGeneralSettings hand out views of the snapshot in force and never
//     touch the file.
//  2. A file with any mistake is refused whole: nothing of it is installed and
//     the configuration in force, if any, stays. Every mistake found is
//     reported, not only the first.
//  3. Texts are UTF-8 here (paths, messages); the settings objects answer in
//     UTF-16.
//  4. These functions do not throw for a bad or missing file: they report it as
//     a ConfigError. They are safe to call from any thread, also while other
//     threads use settings objects.
//  5. When nothing was loaded, the first CreateRulesSettings or
//     CreateGeneralSettings loads the file named by the environment variable
//     LOGICPROCESSOR_CONFIG.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "logicprocessor/Export.h"

namespace lp::settings {

// The environment variable that names the configuration file when the host
// loaded none.
inline constexpr const char* kConfigEnvironmentVariable = "LOGICPROCESSOR_CONFIG";

// One mistake in a configuration file.
struct ConfigError {
  std::string file;     // the path as given (or the name given to a text)
  int line = 0;         // 1-based; 0 when the mistake has no place (file unreadable)
  int column = 0;       // 1-based; 0 likewise
  std::string message;  // what is wrong and what was expected
};

// "file:line:column: message" ("file: message" when there is no place).
LP_COMPONENT_API std::string FormatConfigError(const ConfigError& error);
// Every error formatted, one per line.
LP_COMPONENT_API std::string FormatConfigErrors(const std::vector<ConfigError>& errors);

// Reads and checks the file at `path`. When there is no error, installs it as
// the configuration in force and remembers `path` for ReloadConfiguration.
// Returns the mistakes found (empty: loaded).
LP_COMPONENT_API std::vector<ConfigError> LoadConfiguration(const std::string& path);

// Reads and checks the file at `path` without installing anything.
LP_COMPONENT_API std::vector<ConfigError> CheckConfiguration(const std::string& path);

// Reads the file last loaded (or named by LOGICPROCESSOR_CONFIG when none was)
// again and, when it has no mistake, installs it. Objects already handed out
// keep the snapshot they were made from.
LP_COMPONENT_API std::vector<ConfigError> ReloadConfiguration();

// As LoadConfiguration and CheckConfiguration, for a configuration held in
// memory. `name` stands for the file in errors; relative paths in the text
// resolve against `baseDirectory`. A text loaded this way has no file to
// reload: ReloadConfiguration then reports an error.
LP_COMPONENT_API std::vector<ConfigError> LoadConfigurationText(std::string_view text,
                                                                const std::string& name,
                                                                const std::string& baseDirectory);
LP_COMPONENT_API std::vector<ConfigError> CheckConfigurationText(std::string_view text,
                                                                 const std::string& name,
                                                                 const std::string& baseDirectory);

// The path of the configuration file in force; empty when none is, or when it
// came from a text.
LP_COMPONENT_API std::string ConfigurationPath();

// Drops the configuration in force and the remembered path, as if nothing had
// been loaded. Objects already handed out keep their snapshot.
LP_COMPONENT_API void UnloadConfiguration();

}  // namespace lp::settings
