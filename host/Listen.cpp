// `logicprocessor listen`: a syslog server. Four kinds of threads, so that
// reception never waits for the engine or the archive:
//  1. the listener (inputs/SyslogListener) receives datagrams (RFC 5426),
//     TCP streams (RFC 6587) and TLS streams (RFC 5425) and pushes each
//     message to the queue;
//  2. the queue (pipeline/MessageQueue) holds them in memory, then on disk;
//  3. the dispatcher (ListenDispatch, this thread) takes them a chunk at a
//     time and hands them to the engine threads (pipeline/SyslogWorkers,
//     --threads of them), which parse them and judge each computer's rows
//     on one of them; the alerts go to the alert writer's thread
//     (pipeline/AlertWriter);
//  4. the signal thread (ListenSignals) takes SIGHUP (the configuration is
//     reloaded between two chunks; a file with mistakes is refused and the
//     one in force stays) and SIGINT/SIGTERM: the listener stops reading,
//     what was received is stored, and the program ends within
//     --shutdown-timeout whatever the archive does.
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>

#include "AlertFile.h"
#include "Commands.h"
#include "DeliveryRun.h"
#include "tools/CommandPrograms.h"
#include "Engine.h"
#include "ListenDispatch.h"
#include "ListenSignals.h"
#include "Pipeline.h"
#include "RunEnd.h"
#include "Summary.h"
#include "inputs/InputSet.h"
#include "inputs/SyslogListener.h"
#include "logicprocessor/archive/Archive.h"
#include "logicprocessor/monitor/Monitor.h"
#include "kafka/KafkaProducer.h"
#include "logicprocessor/settings/Service.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/settings/Configuration.h"
#include "pipeline/MessageQueue.h"
#include "pipeline/SyslogWorkers.h"
#include "ServiceSignals.h"

namespace lp::host {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// "udp PORT", "tcp PORT" and "tls PORT" lines, written beside and renamed so
// that the file appears whole. Raises when it cannot be written: whoever
// waits for it would wait forever.
void WriteReadyFile(const std::string& path, const SyslogListener& listener, const std::vector<std::string>& more) {
  const std::string temporary = path + ".part";
  {
    std::ofstream ready(temporary);
    if (listener.UdpPort() >= 0) ready << "udp " << listener.UdpPort() << "\n";
    if (listener.TcpPort() >= 0) ready << "tcp " << listener.TcpPort() << "\n";
    if (listener.TlsPort() >= 0) ready << "tls " << listener.TlsPort() << "\n";
    for (const std::string& line : more) ready << line << "\n";
    ready.flush();
    if (!ready) Fail("cannot write the ready file " + temporary);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) Fail("cannot write the ready file " + path);
}

// The start line: what listens where, and the engine threads.
void SayListening(const ListenArguments& args, const SyslogListener& listener) {
  std::vector<std::string> parts;
  const auto port = [](int number) { return " (port " + std::to_string(number); };
  if (listener.UdpPort() >= 0) parts.push_back("UDP " + args.udp + port(listener.UdpPort()) + ")");
  if (listener.TcpPort() >= 0) parts.push_back("TCP " + args.tcp + port(listener.TcpPort()) + ")");
  if (listener.TlsPort() >= 0) {
    parts.push_back("TLS " + args.tls + port(listener.TlsPort()) +
                    (listener.TlsAsksForClientCertificates() ? ", client certificates required)" : ")"));
  }
  std::cerr << "logicprocessor: " << (parts.empty() ? "started" : "listening");
  for (size_t i = 0; i < parts.size(); ++i) {
    std::cerr << (i == 0 ? " on " : i + 1 == parts.size() ? " and " : ", ") << parts[i];
  }
  if (listener.TcpPort() >= 0 || listener.TlsPort() >= 0) {
    std::cerr << ", at most " << listener.StreamCapacity() << " connections";
  }
  std::cerr << ", " << args.threads << (args.threads == 1 ? " engine thread" : " engine threads") << std::endl;
}

QueueLimits QueueLimitsFor(const ListenArguments& args) {
  QueueLimits limits;
  limits.memoryBytes = args.queueMemoryMiB << 20;
  limits.diskBytes = static_cast<uint64_t>(args.queueDiskMiB) << 20;
  limits.durable = args.queueDurable && args.queueDiskMiB > 0;
  if (args.queueDiskMiB > 0) {
    const std::string directory = LogDirectory();
    limits.diskPath = (directory.empty() ? std::string(".") : directory) + "/LogicProcessor-queue.bin";
  }
  return limits;
}

void PrintQueueSummary(const QueueCounters& q, uint64_t leftAtEnd, std::ostream& out) {
  out << "queue: " << q.pushed << " messages, " << q.spilled << " through the disk queue; peak "
      << (q.peakMemoryBytes >> 20) << " MiB in memory, " << (q.peakDiskBytes >> 20) << " MiB on disk\n";
  if (q.restored > 0) out << "messages left in the disk queue by an earlier run: " << q.restored << "\n";
  if (q.syncs > 0) out << "disk queue synced " << q.syncs << " times\n";
  if (q.refused > 0) out << "messages refused, the queue full: " << q.refused << " (not stored)\n";
  if (leftAtEnd > 0) out << "messages not stored at the shutdown timeout: " << leftAtEnd << "\n";
}

// Batches the archive cannot take wait in the spool, whatever its kind: a
// service has no one to tell but its summary. The monitor's reports alike.
void SetServiceStoreOptions(const ListenArguments& args) {
  lp::archive::Options archiveOptions;
  archiveOptions.spoolSqlite = true;
  archiveOptions.busyTimeout = std::chrono::seconds(args.archiveTimeoutSeconds);
  archiveOptions.statementTimeout = std::chrono::seconds(args.archiveTimeoutSeconds);
  archiveOptions.idleReplayInterval = archiveOptions.reconnectInterval;
  archiveOptions.connections = args.threads;  // PostgreSQL: one per engine thread
  lp::archive::SetDefaultOptions(archiveOptions);
  lp::monitor::MonitorOptions monitorOptions;
  monitorOptions.spoolSqlite = true;
  monitorOptions.busyTimeout = archiveOptions.busyTimeout;
  monitorOptions.statementTimeout = archiveOptions.statementTimeout;
  monitorOptions.idleReplayInterval = archiveOptions.idleReplayInterval;
  lp::monitor::SetDefaultMonitorOptions(monitorOptions);
}

// How listen's engine threads make batches and hand their alerts on.
PipelineOptions ListenPipelineOptions(const ListenArguments& args, RunDelivery& delivery) {
  PipelineOptions options;
  options.batchSize = args.batch;
  options.defaultSource = lp::text::ToUtf16(LocalHostName());
  options.sourceFromAddress = args.sourceFromAddress;
  options.delivery = delivery.Service();
  options.alertFormat = args.alertFormat;
  options.queueStores = !args.waitForStore;
  return options;
}

}  // namespace

int RunListen(const ListenArguments& args, const ListenHooks& hooks) {
  if (args.queueDurable && args.queueDiskMiB == 0) {
    std::cerr << "logicprocessor: --queue-durable needs a disk queue (--queue-disk above 0)\n";
    return 2;
  }
  if (!LoadConfigurationOrReport(args.config)) return 2;
  // A service that would fail every launch of a rule's command does not
  // start (`run` comes here too).
  if (!lp::tools::CommandProgramsCanStart(args.config, "the service", std::cerr)) return 2;
  SetServiceStoreOptions(args);
  // Every thread started from here on has the signals blocked: the signal
  // thread alone takes them.
  const sigset_t handled = ServiceSignals();
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  std::unique_ptr<AlertFile> alertFile;
  if (!args.alerts.empty() && args.alerts != "-") {
    std::string error;
    alertFile = AlertFile::Open(args.alerts, AlertFile::Replace::AtOnce, {}, DatabaseUrl(), LogDirectory(), error);
    if (!alertFile) {
      std::cerr << "logicprocessor: " << error << "\n";
      return 2;
    }
  }
  auto sink = std::make_unique<AlertSink>(alertFile ? alertFile->Stream() : stdout);
  std::unique_ptr<KafkaProducer> forward;
  if (!OpenForwarding(lp::settings::CurrentServiceSettings().kafkaOutput, forward, std::cerr)) return 2;
  Stats stats;
  stats.rateOverBusyTime = true;
  LocalClock clock;
  MessageQueue queue(QueueLimitsFor(args));
  SyslogListener listener({args.udp, args.tcp, args.tls, args.tlsOptions, args.tcpLimits});
  uint64_t notStored = 0;
  RunDelivery delivery;
  {
    Engine engine(DefaultTemplates());
    const PipelineOptions options = ListenPipelineOptions(args, delivery);
    SyslogWorkers workers(args.threads, engine, *sink, options, std::chrono::milliseconds(args.batchMilliseconds));
    listener.Start(queue);
    SayListening(args, listener);
    InputSet inputs;
    inputs.Add(listener);
    for (Input* more : args.moreInputs) {
      more->Start(queue);
      inputs.Add(*more);
    }
    SignalThread signals(inputs, queue, std::chrono::seconds(args.shutdownSeconds));
    std::vector<std::string> readyLines;
    if (hooks.started && !hooks.started(readyLines)) {
      inputs.Stop();
      return 1;
    }
    if (!args.readyFile.empty()) WriteReadyFile(args.readyFile, listener, readyLines);
    Dispatcher loop(hooks, engine, workers, stats, listener, forward.get(), options, clock);
    notStored = loop.Run(queue, signals);
    signals.Finished();
    workers.Count(stats);
  }  // the engine ends here: every store is done before the summary
  listener.Stop();
  listener.Count(stats);
  const bool forwarded = forward == nullptr || forward->Flush(std::chrono::seconds(args.shutdownSeconds));
  for (Input* more : args.moreInputs) {
    more->Stop();
    more->Count(stats);
  }
  delivery.Finish();  // bounded by `delivery: drain`
  const bool alertsWritten = sink->Finish(std::chrono::seconds(2));
  CollectComputerTotals(stats);
  PrintSummary(stats, std::cerr);
  const QueueCounters q = queue.Counters();
  PrintQueueSummary(q, notStored, std::cerr);
  if (forward != nullptr) PrintForwardSummary(*forward, forwarded, std::cerr);
  delivery.PrintSummary(std::cerr);
  PrintAlertBatchesDropped(sink->BatchesDropped(), std::cerr);
  const bool forwardLost = forward != nullptr && (!forwarded || forward->Failed() > 0);
  const int status =
      stats.rowsRefused > 0 || q.refused > 0 || notStored > 0 || !alertsWritten || forwardLost ? 1 : 0;
  return EndRun(RunStatus(status, stats, delivery.Status()), alertsWritten);
}

}  // namespace lp::host
