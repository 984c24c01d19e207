// `logicprocessor listen`: a syslog server. Three kinds of threads, so that
// reception never waits for the engine or the archive:
//  1. the listener (inputs/SyslogListener) receives datagrams (RFC 5426),
//     TCP streams (RFC 6587) and TLS streams (RFC 5425) and pushes each
//     message to the queue;
//  2. the queue (pipeline/MessageQueue) holds them in memory, then on disk;
//  3. this thread hands them to the engine threads (pipeline/SyslogWorkers,
//     --threads of them), each computer's to one of them; a thread's batch
//     goes when it holds --batch rows or its oldest row has waited
//     --batch-ms. The alerts go to the alert writer's thread
//     (pipeline/AlertWriter).
// A signal thread handles SIGHUP (the configuration is reloaded between two
// batches; a file with mistakes is refused and the one in force stays) and
// SIGINT/SIGTERM: the listener stops reading, what was received is stored,
// and the program ends within --shutdown-timeout whatever the archive does.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "AlertFile.h"
#include "Commands.h"
#include "DeliveryRun.h"
#include "tools/CommandPrograms.h"
#include "Engine.h"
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

using Clock = std::chrono::steady_clock;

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

// The thread that takes SIGHUP, SIGINT and SIGTERM (blocked in every other
// thread). On the first SIGINT or SIGTERM it stops the listener and closes
// the queue; if the engine has not finished `limit` later (an archive that
// does not answer), it ends the program, saying what was not stored.
class SignalThread {
 public:
  SignalThread(Input& input, MessageQueue& queue, std::chrono::seconds limit)
      : input(input), queue(queue), limit(limit) {
    sigset_t signals = ServiceSignals();
    signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (signalFd < 0) Fail("signalfd");
    thread = std::thread([this] { Run(); });
  }
  ~SignalThread() {
    Finished();
    // Wakes the thread out of its read with a signal of its own.
    pthread_kill(thread.native_handle(), SIGHUP);
    thread.join();
    close(signalFd);
  }
  SignalThread(const SignalThread&) = delete;
  SignalThread& operator=(const SignalThread&) = delete;

  // Taken by the engine between batches.
  bool TakeReload() { return reload.exchange(false); }
  bool Stopping() const { return stopping.load(); }
  Clock::time_point StopDeadline() const { return stoppedAt.load() + limit; }

  // The engine has stored what it could: the program may end normally.
  void Finished() {
    std::lock_guard lock(mutex);
    finished = true;
    changed.notify_all();
  }

 private:
  void Run() {
    signalfd_siginfo info{};
    while (read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (IsFinished()) return;
      if (info.ssi_signo == SIGHUP) {
        reload = true;
        queue.Wake();
        continue;
      }
      if (stopping) continue;
      std::cerr << "logicprocessor: " << (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM")
                << ", finishing: what was received is stored" << std::endl;
      stoppedAt = Clock::now();
      stopping = true;
      input.Stop();
      queue.Close();
      Watch();
      return;
    }
  }

  bool IsFinished() {
    std::lock_guard lock(mutex);
    return finished;
  }

  // Gives the engine until the deadline and a little more to end on its own.
  void Watch() {
    std::unique_lock lock(mutex);
    if (changed.wait_for(lock, limit + std::chrono::seconds(2), [&] { return finished; })) return;
    std::cerr << "logicprocessor: the batch in hand was not stored within " << limit.count()
              << " s of the signal (the archive does not answer); ending now, " << queue.Counters().depth
              << " received messages and the batch in hand not stored" << std::endl;
    std::_Exit(1);
  }

  Input& input;
  MessageQueue& queue;
  const std::chrono::seconds limit;
  int signalFd = -1;
  std::atomic<bool> reload{false};
  std::atomic<bool> stopping{false};
  std::atomic<Clock::time_point> stoppedAt{Clock::time_point{}};
  std::mutex mutex;  // guards finished
  std::condition_variable changed;
  bool finished = false;
  std::thread thread;
};

// The dispatcher: messages from the queue to the engine threads, by computer.
class EngineLoop {
 public:
  EngineLoop(const ListenArguments& args, const ListenHooks& hooks, Engine& engine, SyslogWorkers& workers,
             Stats& stats, const SyslogListener& listener, KafkaProducer* forward, const PipelineOptions& options,
             LocalClock& clock)
      : args(args), hooks(hooks), engine(engine), workers(workers), stats(stats), listener(listener),
        forward(forward), options(options), parser(clock) {}

  // Runs until the queue ends, or the shutdown deadline passes; the number
  // of received messages left unstored.
  uint64_t Run(MessageQueue& queue, SignalThread& signals) {
    std::vector<QueuedMessage> messages;
    while (true) {
      const bool more = queue.Pop(messages, args.batch, Clock::now() + std::chrono::seconds(1));
      for (QueuedMessage& m : messages) Message(std::move(m));
      if (signals.TakeReload()) Reload();
      Tick(queue);
      if (signals.Stopping() && !saidStopping) {
        saidStopping = true;
        if (hooks.stopping) hooks.stopping();
      }
      if (!more) break;
      if (signals.Stopping() && Clock::now() >= signals.StopDeadline()) {
        const uint64_t left = queue.Counters().depth;
        std::cerr << "logicprocessor: the shutdown timeout passed; " << left
                  << " received messages are not stored" << std::endl;
        workers.Finish();
        return left;
      }
    }
    workers.Finish();
    Tick(queue);  // everything taken from the queue is stored: the inputs' positions may be saved
    return 0;
  }

 private:
  void Tick(MessageQueue& queue) {
    if (!hooks.tick) return;
    Stats figures = stats;  // this thread's counts and the engine threads' last batches
    workers.Snapshot(figures);
    listener.Count(figures);  // connections and datagrams as of its last turn
    hooks.tick(figures, queue, workers.Idle() && (forward == nullptr || forward->AllSettled()));
  }

  void Message(QueuedMessage&& m) {
    if (m.kind == MessageKind::W3cStart) {  // no line of its own: the directives were read before
      workers.Add(std::move(m));
      return;
    }
    ++stats.linesRead;
    stats.bytesRead += m.text.size();
    if (m.kind != MessageKind::Journal && m.text.find_first_not_of(" \t\r") == std::string_view::npos) {
      ++stats.blankLines;
      return;
    }
    if (forward != nullptr && m.kind == MessageKind::Syslog) {
      // Keyed by the computer the row would name, so its lines stay in one partition.
      parser.Parse(m.text, record);
      const std::string_view source = SyslogSource(record, m.address, options);
      forward->Publish(source.empty() ? std::string_view(defaultSource) : source, m.text);
      return;
    }
    workers.Add(std::move(m));
  }

  void Reload() {
    std::vector<lp::settings::ConfigError> errors = lp::settings::ReloadConfiguration();
    if (!errors.empty()) {
      std::cerr << lp::settings::FormatConfigErrors(errors)
                << "logicprocessor: SIGHUP: the new configuration was refused; the one in force stays"
                << std::endl;
      return;
    }
    workers.Pause();  // rows received so far are judged by the rules they came under
    engine.ReleaseProcessors();
    workers.Resume();
    std::cerr << "logicprocessor: SIGHUP: configuration reloaded" << std::endl;
  }

  const ListenArguments& args;
  const ListenHooks& hooks;
  Engine& engine;
  SyslogWorkers& workers;
  Stats& stats;
  const SyslogListener& listener;
  KafkaProducer* forward;  // edge mode: lines go to Kafka instead of the engine
  const PipelineOptions& options;
  const std::string defaultSource = lp::text::ToUtf8(options.defaultSource);
  SyslogParser parser;
  SyslogRecord record;
  bool saidStopping = false;
};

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
    SyslogWorkers workers(args.threads, engine, *sink, clock, options,
                          std::chrono::milliseconds(args.batchMilliseconds));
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
    EngineLoop loop(args, hooks, engine, workers, stats, listener, forward.get(), options, clock);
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
