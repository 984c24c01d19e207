#include "Version.h"

#include <dlfcn.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <CLI/Version.hpp>
#include <filesystem>

#include "logicprocessor/LogicProcessor.h"

namespace lp::host {

namespace {

// The engine file as loaded, its name carrying the library's full version
// (liblogicprocessor.so.1.0.0), whatever link the loader followed.
std::string EngineFile() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&InitLogicProcessor), &info) == 0 || info.dli_fname == nullptr) {
    return "unknown";
  }
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(info.dli_fname, error);
  return error ? info.dli_fname : real.string();
}

std::string PqVersion() {
  const int v = PQlibVersion();  // 150005 for 15.5
  return std::to_string(v / 10000) + "." + std::to_string(v % 100);
}

}  // namespace

std::string VersionText() {
  return "logicprocessor " LP_VERSION "\n"
         "engine: " + EngineFile() + "\n"
         "SQLite " + std::string(sqlite3_libversion()) + ", libpq " + PqVersion() +
         ", yaml-cpp " LP_YAML_CPP_VERSION ", CLI11 " CLI11_VERSION;
}

}  // namespace lp::host
