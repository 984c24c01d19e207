// Where `run` writes its own messages (what it starts, a reload, a refused
// configuration, the summary at the end): standard error with --foreground,
// else the diagnostic log (LogicProcessor.csv in the log directory), one
// entry a line, beside the engine's entries.
//
// While it starts (until Started), every message goes to standard error as
// well, so that a start that fails says why where the one who started it
// looks (the terminal, or the unit's status under systemd).
#pragma once

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

namespace lp::host {

class ServiceLog {
 public:
  // Sends std::cerr to the CSV log of `directory` when it can be opened;
  // null (std::cerr left alone, the reason in `error`) when it cannot.
  static std::unique_ptr<ServiceLog> ToCsv(const std::string& directory, std::string& error);
  // Gives std::cerr its own buffer back.
  ~ServiceLog();
  ServiceLog(const ServiceLog&) = delete;
  ServiceLog& operator=(const ServiceLog&) = delete;

  // The service is up: from now on messages go to the log alone.
  void Started();

 private:
  class LineBuffer;
  ServiceLog(std::unique_ptr<LineBuffer> buffer);

  std::unique_ptr<LineBuffer> buffer;
  std::streambuf* standardError;
};

}  // namespace lp::host
