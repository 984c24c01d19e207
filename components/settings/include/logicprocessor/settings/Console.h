// The `console` section: where `logicprocessor serve` listens and what it asks
// of those who reach it. Paths are resolved against the configuration's folder.
#pragma once

#include <string>

#include "logicprocessor/Export.h"

namespace lp::settings {

struct ConsoleSettings {
  std::string listen = "127.0.0.1:8080";  // ADDR:PORT
  std::string tokenFile;     // a file holding the bearer token; empty: none
  std::string passwordFile;  // a file holding "user:password"; empty: none
  std::string certificate;   // PEM files: both set, the console speaks HTTPS
  std::string key;
  int silentAfter = 3600;    // seconds without rows before a computer shows as silent
};

// The section of the configuration in force; the defaults when it has none.
// Raises std::runtime_error when no configuration is in force or can be loaded.
LP_COMPONENT_API ConsoleSettings CurrentConsoleSettings();

}  // namespace lp::settings
