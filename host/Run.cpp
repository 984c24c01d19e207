// `logicprocessor run`: the service. Everything the configuration names runs
// in one process: the inputs (`inputs`: syslog sockets, followed files, the
// journal; see RunInputs.h), the engine with its archive,
// the console (`console`) and the metrics endpoint (`metrics`). Ports are
// bound first, then the process becomes `user`, then it tells systemd it is
// ready (Type=notify) and pings its watchdog from the engine's loop, so a
// stuck engine is restarted. SIGHUP reloads, SIGTERM drains (as `listen`).
// Its own messages go to the diagnostic log once it has started, or to
// standard error with --foreground.
#include <systemd/sd-daemon.h>

#include <filesystem>
#include <iostream>
#include <mutex>

#include "Commands.h"
#include "Pipeline.h"
#include "http/ConsoleServer.h"
#include "http/MetricsServer.h"
#include "RunInputs.h"
#include "kafka/KafkaRun.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/settings/Service.h"
#include "net/Sockets.h"
#include "service/Cores.h"
#include "service/Metrics.h"
#include "service/Privileges.h"
#include "service/ServiceLog.h"

namespace lp::host {
namespace {

using Clock = std::chrono::steady_clock;

// The rows each rule marked, counted on the engine's thread per batch.
class RuleHits {
 public:
  void Add(lp::rowset::Rowset& rows) {
    const int32_t column = rows.GetColumnIndex(u"RULE_NAME");
    if (column < 0) return;
    for (int32_t i = 0; i < rows.GetRowCount(); ++i) {
      const std::u16string_view rule = rows.MutableRow(i).TextView(column);
      if (!rule.empty()) ++hits[lp::text::ToUtf8(rule)];
    }
  }
  const std::map<std::string, uint64_t>& All() const { return hits; }

 private:
  std::map<std::string, uint64_t> hits;
};

// The systemd watchdog, when the unit asks for one: a ping at half its interval.
class Watchdog {
 public:
  Watchdog() {
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0) interval = std::chrono::microseconds(usec / 2);
  }
  void Tick() {
    if (interval.count() == 0 || Clock::now() - last < interval) return;
    sd_notify(0, "WATCHDOG=1");
    last = Clock::now();
  }

 private:
  std::chrono::microseconds interval{0};
  Clock::time_point last{};
};

// A configuration that reads Kafka is run by RunKafka, and one that names no
// input is refused: true, with the exit status in `status`, for both.
bool RunsWithoutListening(const std::string& config, const std::string& readyFile,
                          const lp::settings::ServiceSettings& service, int& status) {
  if (!service.kafka.brokers.empty()) {
    // A member of a consumer group reads Kafka alone: its partitions, not
    // what reaches this machine, decide which computers it judges.
    if (!service.syslogUdp.empty() || !service.syslogTcp.empty() || !service.syslogTls.listen.empty() ||
        !service.files.empty() || service.journal.enabled) {
      std::cerr << "logicprocessor run: " << config
                << ": inputs: kafka is read alone; run the syslog, file and journal inputs in another instance "
                   "(with outputs: kafka, they publish to the topic)\n";
      status = 2;
      return true;
    }
    KafkaRunArguments kafka;
    kafka.config = config;
    kafka.readyFile = readyFile;
    kafka.settings = service.kafka;
    status = RunKafka(kafka);
    return true;
  }
  if (service.syslogUdp.empty() && service.syslogTcp.empty() && service.syslogTls.listen.empty() &&
      service.files.empty() && !service.journal.enabled) {
    std::cerr << "logicprocessor run: " << config
              << " names no input: give inputs: {syslog: {udp: ADDR:PORT, tcp: ADDR:PORT, tls: {listen: ADDR:PORT, "
                 "cert: FILE, key: FILE}}, files: [{path: FILE}], journal: {}}"
                 " or inputs: {kafka: {brokers, topics, group}}\n";
    status = 2;
    return true;
  }
  return false;
}

// listen's arguments for the configuration's syslog inputs.
ListenArguments ServiceListenArguments(const std::string& config, const std::string& readyFile,
                                       const lp::settings::ServiceSettings& service) {
  ListenArguments args;
  args.config = config;
  args.udp = service.syslogUdp;
  args.tcp = service.syslogTcp;
  args.tls = service.syslogTls.listen;
  args.tlsOptions = {service.syslogTls.certificate, service.syslogTls.key, service.syslogTls.clientCa,
                     service.syslogTls.clientNames};
  args.readyFile = readyFile;
  args.threads = CoresAvailable();  // as listen: every core
  return args;
}

// What is made before root is given up and written afterwards: the files of
// the log directory this program names (the diagnostic log, the queue, the
// spool, the positions) and the directory itself when it holds nothing else
// (a shared folder such as /var/log stays as it is), and an SQLite archive
// with its companion files.
std::vector<std::string> MadeBeforeGivingRootUp() {
  std::vector<std::string> paths;
  const std::string logs = LogDirectory();
  std::error_code error;
  if (!logs.empty() && std::filesystem::is_directory(logs, error)) {
    bool ours = true;
    for (std::filesystem::directory_iterator it(logs, error), end; !error && it != end; it.increment(error)) {
      const bool named = it->path().filename().string().rfind("LogicProcessor", 0) == 0;
      if (named) paths.push_back(it->path().string());
      ours = ours && named;
    }
    if (ours && !error) paths.push_back(logs);
  }
  if (const std::string archive = SqliteFile(DatabaseUrl()); !archive.empty()) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) paths.push_back(archive + suffix);
  }
  return paths;
}

}  // namespace

int RunDaemon(const RunArguments& run) {
  const std::string& config = run.config;
  const std::string& readyFile = run.readyFile;
  const bool foreground = run.foreground;
  if (!LoadConfigurationOrReport(config)) return 2;
  std::unique_ptr<ServiceLog> log;
  if (!foreground && DiagnosticLogProblem().empty()) {
    std::string error;
    log = ServiceLog::ToCsv(LogDirectory(), error);
    if (!log) std::cerr << "logicprocessor: " << error << "; the service's messages go to standard error\n";
  }
  const lp::settings::ServiceSettings service = lp::settings::CurrentServiceSettings();
  int status = 0;
  if (RunsWithoutListening(config, readyFile, service, status)) return status;
  ListenArguments args = ServiceListenArguments(config, readyFile, service);
  args.queueMemoryMiB = run.queueMemoryMiB;
  args.queueDiskMiB = run.queueDiskMiB;
  ServiceInputs more(service);
  args.moreInputs = more.All();

  Metrics metrics;
  RuleHits hits;
  SetBatchObserver([&hits](lp::rowset::Rowset& rows, std::string_view) { hits.Add(rows); });
  struct Unobserve {
    ~Unobserve() { SetBatchObserver({}); }
  } unobserve;
  std::unique_ptr<http::MetricsServer> metricsServer;
  std::unique_ptr<http::ConsoleServer> console;
  Watchdog watchdog;

  ListenHooks hooks;
  hooks.started = [&](std::vector<std::string>& readyLines) {
    std::string error;
    if (!service.metricsListen.empty()) {
      const ListenAddress address = ParseListenAddress(service.metricsListen);
      metricsServer = std::make_unique<http::MetricsServer>([&metrics] { return metrics.Render(); },
                                                            [&metrics] { return metrics.Healthy(std::chrono::seconds(10)); });
      if (!metricsServer->Start(address.host.empty() ? "0.0.0.0" : address.host, address.port, error)) {
        std::cerr << "logicprocessor run: " << error << "\n";
        return false;
      }
      std::cerr << "logicprocessor: metrics on " << service.metricsListen << " (port " << metricsServer->Port()
                << ")" << std::endl;
      readyLines.push_back("metrics " + std::to_string(metricsServer->Port()));
    }
    if (service.console) {
      bool usage = false;
      console = StartConsole({}, error, usage);
      if (!console) {
        std::cerr << "logicprocessor run: " << error << "\n";
        return false;
      }
      readyLines.push_back("http " + std::to_string(console->Port()));
    }
    if (!service.user.empty() && !DropPrivileges(service.user, error, MadeBeforeGivingRootUp())) {
      std::cerr << "logicprocessor run: " << error << "\n";
      return false;
    }
    sd_notify(0, "READY=1\nSTATUS=receiving syslog");
    if (log) log->Started();
    return true;
  };
  hooks.tick = [&](const Stats& stats, MessageQueue& queue, bool allStored) {
    metrics.Publish(stats, queue.Counters(), hits.All());
    watchdog.Tick();
    more.Tick(queue, allStored, metrics);
  };
  hooks.stopping = [] { sd_notify(0, "STOPPING=1\nSTATUS=storing what was received"); };
  status = RunListen(args, hooks);
  if (console) console->Stop();
  if (metricsServer) metricsServer->Stop();
  return status;
}

}  // namespace lp::host
