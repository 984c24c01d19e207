/*
 * Loads or checks the configuration for the subcommands, reads single settings back and gathers a
 * run's closing figures. LoadConfigurationOrReport comes first: it tests the log directory and
 * leaves its finding in one static string, which CollectComputerTotals later copies into the
 * summary. The setting readers make a new settings object on each call and turn a standard
 * exception into an empty or default value.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "Commands.h"
#include "logicprocessor/RulesSettings.h"
#include "logicprocessor/archive/Archive.h"
#include "logicprocessor/common/Released.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/monitor/Totals.h"
#include "logicprocessor/settings/Configuration.h"
#include "Summary.h"
#include "tools/RuleWarnings.h"

namespace lp::host {

namespace {
// Why the diagnostic log cannot be written, found when the configuration was
// loaded; empty when it can.
std::string& LogProblem() {
  static std::string problem;
  return problem;
}
}  // namespace

std::string LogDirectory() {
  std::string directory;
  try {
    Released<IGeneralSettings> general(CreateGeneralSettings());
    if (general != nullptr) directory = lp::text::ToUtf8(general->GetLogDirectory());
  } catch (const std::exception&) {
  }
  return directory;
}

std::string SqliteFile(const std::string& url) {
  constexpr std::string_view kScheme = "sqlite:";
  if (url.rfind(kScheme, 0) != 0) return "";
  std::string path = url.substr(kScheme.size());
  if (path.rfind("//", 0) == 0) path = path.substr(2);  // sqlite:///absolute
  return path;
}

std::string DatabaseUrl() {
  std::string url;
  try {
    Released<IGeneralSettings> general(CreateGeneralSettings());
    if (general != nullptr) {
      const char16_t* text = general->GetDatabaseUrl();
      if (text != nullptr) url = lp::text::ToUtf8(text);
    }
  } catch (const std::exception&) {
  }
  return url.empty() ? lp::archive::kDefaultDatabaseUrl : url;
}

bool LoadConfigurationOrReport(const std::string& path) {
  std::vector<lp::settings::ConfigError> errors = lp::settings::LoadConfiguration(path);
  if (!errors.empty()) {
    std::cerr << lp::settings::FormatConfigErrors(errors);
    std::cerr << "logicprocessor: the configuration " << path << " was refused ("
              << errors.size() << (errors.size() == 1 ? " mistake" : " mistakes") << ")\n";
    return false;
  }
  const std::string directory = LogDirectory();
  std::string& problem = LogProblem();
  // Cleared on each accepted load, so that a problem cured since the last one is not reported
  // again. A refused load has already returned and leaves the old text.
  problem.clear();
  if (!directory.empty()) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    const std::string file = directory + "/LogicProcessor.csv";
    // Access is tested for the effective user. A log file that does not exist yet is no problem,
    // since a writable directory lets it be created; an existing one must itself be writable.
    if (error) {
      problem = "cannot make the log directory " + directory + ": " + error.message();
    } else if (faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0 ||
               (faccessat(AT_FDCWD, file.c_str(), F_OK, 0) == 0 &&
                faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0)) {
      problem = "the diagnostic log cannot be written in " + directory + ": " + std::strerror(errno);
    }
    // The engine's log opens silently or not at all: say it here, and again
    // in the summary.
    if (!problem.empty()) std::cerr << "logicprocessor: " << problem << "; the run goes on without it\n";
  }
  return true;
}

std::string DiagnosticLogProblem() { return LogProblem(); }

std::string LocalHostName() {
  char name[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte still ends a name that was
  // cut short.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// Adds to the command counts and appends to the lists, so a second call on the same Stats would
// count everything twice.
void CollectComputerTotals(Stats& stats) {
  for (const lp::monitor::ComputerTotals& t : lp::monitor::GetTotals()) {
    ComputerSummary c;
    c.kind = lp::text::ToUtf8(t.kind);
    c.computer = lp::text::ToUtf8(t.computer);
    // A syslog computer shows the rows received when that count is above zero: with 120 received
    // and 100 in `rows`, the summary gets 120. Other kinds show `rows`.
    c.rows = t.kind == u"Syslog" && t.received > 0 ? t.received : t.rows;
    c.archived = t.archived;
    c.discarded = t.discarded;
    for (int i = 0; i < 6; ++i) c.archivedByLevel[i] = t.archivedByLevel[i];
    stats.commandsLaunched += t.commandsLaunched;
    stats.commandsFailed += t.commandsFailed;
    stats.commandsRefused += t.commandsRefused;
    stats.computers.push_back(std::move(c));
  }
  for (const lp::monitor::RuleTotals& t : lp::monitor::GetRuleTotals()) {
    stats.rules.push_back({lp::text::ToUtf8(t.rule), lp::text::ToUtf8(t.computer), t.suppressed, t.keysDropped});
  }
  stats.diagnosticLogProblem = DiagnosticLogProblem();
  // Rows waiting in the spool once the engine has ended (it tried to replay
  // them then): of this run or of earlier ones, they are not in the archive.
  try {
    stats.rowsWaitingInSpool =
        lp::archive::RowsWaitingInSpool(lp::archive::SpoolPathFor(lp::text::ToUtf16(LogDirectory())));
  } catch (const std::exception& error) {
    std::cerr << "logicprocessor: " << error.what() << "\n";
    // -1 marks a spool that could not be read, as distinct from 0 rows waiting.
    stats.rowsWaitingInSpool = -1;
  }
}

// Any mistake gives status 1. Without mistakes, warnings matter only under `strict`: two warnings
// end with 1 there and with 0 otherwise.
int RunCheck(const std::string& config, bool strict) {
  std::vector<lp::settings::ConfigError> errors = lp::settings::CheckConfiguration(config);
  if (errors.empty()) {
    std::cout << config << ": no mistake found\n";
    const size_t warnings = lp::tools::ReportRuleWarnings(config, std::cout);
    return strict && warnings > 0 ? 1 : 0;
  }
  std::cout << lp::settings::FormatConfigErrors(errors);
  std::cout << config << ": " << errors.size() << (errors.size() == 1 ? " mistake" : " mistakes")
            << "\n";
  return 1;
}

}  // namespace lp::host
