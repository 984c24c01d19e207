// The subcommands of the program. Each returns the exit status.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AlertFormat.h"
#include "net/TcpServer.h"
#include "net/Tls.h"

namespace lp::host {

// The exit status of a run that kept every row but left some in the spool,
// waiting for the PostgreSQL server (see --help).
inline constexpr int kExitRowsInSpool = 3;

enum class InputKind { Auto, Syslog, W3c };

struct AlertTemplateSet;

struct ProcessArguments {
  std::string config;
  std::vector<std::string> inputs;  // files or directories; empty or "-": standard input
  std::string alerts;               // empty: standard output
  AlertFormat alertFormat = AlertFormat::Xml;
  // Files are read as fast as the engine takes them: large batches share the
  // per-batch costs (settings, counter reports, one archive transaction).
  size_t batch = 10000;
  // Standard input or a pipe that pauses: the longest a row waits for its batch.
  int batchMilliseconds = 200;
  // Read every file from its start, not from where an earlier run stored it to.
  bool restart = false;
  // W3C processors kept at once; beyond, the least recently used is released.
  size_t w3cProcessors = 1024;
  InputKind kind = InputKind::Auto;
  std::string computer;  // source of syslog lines naming no host; name of W3C processors
  // Engine threads for syslog lines and W3C entries, each computer's rows on one of them;
  // 1: lines are parsed and judged on the reading thread.
  size_t threads = 1;
  bool progress = true;
  bool summary = true;
  // Each engine thread waits for its batch's commit before the next (see PipelineOptions::queueStores).
  bool waitForStore = false;
  const AlertTemplateSet* templates = nullptr;  // the alert templates; null: the built-in ones
};

class Input;

struct ListenArguments {
  std::string config;
  std::string udp;  // ADDR:PORT, empty: none
  std::string tcp;
  std::string tls;
  TlsOptions tlsOptions;  // with `tls`: the certificate, the key and the client CA
  std::string alerts;
  AlertFormat alertFormat = AlertFormat::Xml;
  size_t batch = 1000;
  int batchMilliseconds = 200;
  bool sourceFromAddress = false;
  std::string readyFile;  // written with the bound ports once listening
  TcpLimits tcpLimits;
  // The queue between reception and the engine: memory, then a file in the
  // log directory, in MiB.
  size_t queueMemoryMiB = 64;
  size_t queueDiskMiB = 2048;
  // Every message through the disk queue, written out within 10 ms and
  // synced, and what a killed process left there handed out at the next start.
  bool queueDurable = false;
  // After SIGTERM or SIGINT: longest time to store what was received.
  int shutdownSeconds = 10;
  // Longest wait of a store for the archive (an SQLite lock, a PostgreSQL
  // statement or answer) before its batch goes to the spool.
  int archiveTimeoutSeconds = 10;
  // Engine threads, each with a syslog processor of its own (listen's default: the cores available).
  size_t threads = 1;
  // Each engine thread waits for its batch's commit before the next (see PipelineOptions::queueStores).
  bool waitForStore = false;
  // Inputs beside the syslog sockets (files followed), not owned; started
  // after the sockets are bound, stopped with them.
  std::vector<Input*> moreInputs;
};

struct Stats;
class MessageQueue;

// What `run` adds around listen's loop. Each hook is called on the engine's
// thread; an empty one is not called.
struct ListenHooks {
  // The inputs listen and the engine is about to start; false ends the run
  // (status 1) before any batch, the hook having said why. Lines it adds go
  // into the ready file after listen's own.
  std::function<bool(std::vector<std::string>& readyLines)> started;
  // About once a second and after each batch: the run's figures so far, the
  // queue, and whether every message taken from the queue is stored (no row
  // waits in a batch).
  std::function<void(const Stats&, MessageQueue&, bool allStored)> tick;
  // SIGINT or SIGTERM came: the inputs stop, what was received is stored.
  std::function<void()> stopping;
};

struct ExplainArguments {
  std::string config;
  InputKind kind = InputKind::Syslog;
  std::string line;
  std::string computer;
  std::vector<std::string> fields;  // W3C: the #Fields names for the line
};

// Each option left empty (or 0) is taken from the configuration's `console`
// section, and from its defaults when the section does not say.
struct ServeArguments {
  std::string config;
  std::string listen;        // ADDR:PORT
  std::string tokenFile;
  std::string passwordFile;
  std::string certificate;
  std::string key;
  int silentAfterSeconds = 0;  // a computer without rows this long is shown as silent
  std::string readyFile;       // written with "http PORT" once listening
};

struct TestArguments {
  std::string config;
  std::string cases;  // the cases file (tools/CasesFile.h)
};

struct ReplayArguments {
  std::string config;   // the configuration in force
  std::string against;  // the changed one
  std::vector<std::string> inputs;
  InputKind kind = InputKind::Auto;
  std::string computer;
  size_t examples = 3;  // example rows per change of rule
  bool json = false;
};

struct SigmaArguments {
  std::vector<std::string> inputs;  // Sigma rule files or folders
  std::string map;                  // a field map file that extends the built-in one
  std::string output;               // empty: standard output
};

struct OutboxArguments {
  std::string config;
  std::string action = "list";
  bool purgeWaiting = false;
};

int RunProcess(const ProcessArguments& args);
int RunListen(const ListenArguments& args, const ListenHooks& hooks = {});
struct RunArguments {
  std::string config;
  std::string readyFile;
  // The service's messages go to standard error; else, once it has
  // started, to the diagnostic log (service/ServiceLog.h).
  bool foreground = false;
  size_t queueMemoryMiB = 64;   // as listen's --queue-memory and --queue-disk
  size_t queueDiskMiB = 2048;
};
int RunDaemon(const RunArguments& run);
// With `strict`, warnings (tools/RuleWarnings.h) make the exit status 1 too.
int RunCheck(const std::string& config, bool strict = false);
int RunExplain(const ExplainArguments& args);
int RunServe(const ServeArguments& args);
// `logicprocessor text-index`: makes (or, with `drop`, drops) the archive's
// text index in the database the configuration names.
int RunTextIndex(const std::string& config, bool drop);

namespace http {
class ConsoleServer;
}
// The console of the configuration in force, `args` overriding its section,
// started and announced on standard output; null with `error` set (`usage`
// when the address is malformed).
std::unique_ptr<http::ConsoleServer> StartConsole(const ServeArguments& args, std::string& error, bool& usage);
int RunTest(const TestArguments& args);
int RunReplay(const ReplayArguments& args);
int RunSigma(const SigmaArguments& args);
int RunOutbox(const OutboxArguments& args);

// Loads the configuration, printing every mistake to standard error; creates
// the log directory it names when missing. False when the file is refused.
bool LoadConfigurationOrReport(const std::string& path);

// Why the diagnostic log cannot be written (the run goes on without it), as
// found by the last LoadConfigurationOrReport; empty when it can.
std::string DiagnosticLogProblem();

// The directory of the diagnostic log, from the general settings.
std::string LogDirectory();
// The archive's URL, from the general settings (the default when none).
std::string DatabaseUrl();
// The SQLite file a database URL names, or "" (PostgreSQL).
std::string SqliteFile(const std::string& url);

struct Stats;
// The monitor component's per-computer totals of this run, and the rows left
// waiting in the spool, into `stats`.
void CollectComputerTotals(Stats& stats);

// The name of this machine, the source of syslog lines that name no host.
std::string LocalHostName();

}  // namespace lp::host
