// Counts the commands the engine launched during a run. The engine reports
// every launch, and every launch that failed, in its diagnostic log (at the
// error level, so they are kept whatever the debug setting); the host reads
// the lines the run added to that file.
#pragma once

#include <cstdint>
#include <string>

namespace lp::host {

class CommandLog {
 public:
  // Remembers where the diagnostic log in `directory` ends now.
  explicit CommandLog(std::string directory);
  // Counts the launch lines written since; false when the log cannot be read.
  bool Count(int64_t& launched, int64_t& failed) const;

 private:
  std::string path;
  uint64_t startSize = 0;
};

}  // namespace lp::host
