/*
 * Notes the diagnostic log's size at construction and later scans only what lies beyond it for two
 * fixed phrases, so the object must be made before the run starts launching commands.
 */
#include "CommandLog.h"

#include <filesystem>
#include <fstream>

namespace lp::host {

CommandLog::CommandLog(std::string directory)
    : path((std::filesystem::path(directory.empty() ? "." : directory) / "LogicProcessor.csv").string()) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  // A log that does not exist yet counts as size 0, so Count reads it from its start.
  startSize = error ? 0 : size;
}

bool CommandLog::Count(int64_t& launched, int64_t& failed) const {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  // A file smaller than at the start was rotated: all of it is new.
  if (!error && size >= startSize) in.seekg(static_cast<std::streamoff>(startSize));
  launched = 0;
  failed = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("successfully launched") != std::string::npos) ++launched;
    if (line.find("Error executing the command") != std::string::npos) ++failed;
  }
  return true;
}

}  // namespace lp::host
