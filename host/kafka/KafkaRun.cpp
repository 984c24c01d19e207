// `logicprocessor run` with `inputs: kafka`: one member of a consumer group.
// The instances of the group share the partitions of the topics and one
// archive (PostgreSQL, docs/scale-out.md); each judges the rows of the
// partitions it holds on one engine thread (kafka/KafkaReader). SIGHUP
// reloads the configuration between two batches; SIGINT and SIGTERM store
// what was read, commit and leave the group, so its partitions go on at
// another member from there.
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <iostream>

#include "Commands.h"
#include "DeliveryRun.h"
#include "Engine.h"
#include "Summary.h"
#include "kafka/KafkaReader.h"
#include "kafka/KafkaRun.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/settings/Configuration.h"
#include "pipeline/AlertWriter.h"
#include "tools/CommandPrograms.h"
#include "ServiceSignals.h"

namespace lp::host {
namespace {

// The signal waiting, if any (0: none).
int TakeSignal(const sigset_t& signals) {
  const timespec none{0, 0};
  siginfo_t info{};
  const int taken = sigtimedwait(&signals, &info, &none);
  return taken > 0 ? taken : 0;
}

void Reload(KafkaReader& reader, Engine& engine) {
  std::vector<lp::settings::ConfigError> errors = lp::settings::ReloadConfiguration();
  if (!errors.empty()) {
    std::cerr << lp::settings::FormatConfigErrors(errors)
              << "logicprocessor: SIGHUP: the new configuration was refused; the one in force stays" << std::endl;
    return;
  }
  reader.ConfigurationChanged();  // rows read so far are judged by the rules they came under
  engine.ReleaseProcessors();
  reader.ProcessorsChanged();
  std::cerr << "logicprocessor: SIGHUP: configuration reloaded" << std::endl;
}

void PrintKafkaSummary(const KafkaCounters& k, std::ostream& out) {
  out << "kafka: " << k.messages << " messages read, " << k.replayed
      << " already in the archive (read again after a crash or a move, skipped), " << k.commits
      << " offset commits";
  if (k.commitFailures > 0) out << ", " << k.commitFailures << " refused by the group";
  out << "\n";
  out << "kafka: rule state: " << k.statesRestored << " computers restored from checkpoints, " << k.stateRowsSaved
      << " rule states stored with their batches";
  out << "\n";
  if (k.notJson > 0) out << "kafka: messages that are no JSON object, stored as their text: " << k.notJson << "\n";
}

}  // namespace

int RunKafka(const KafkaRunArguments& args) {
  if (!lp::tools::CommandProgramsCanStart(args.config, "the service", std::cerr)) return 2;
  // The client's threads, made from here on, leave the signals to this one.
  const sigset_t signals = ServiceSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  auto sink = std::make_unique<AlertSink>(stdout);
  Stats stats;
  stats.rateOverBusyTime = true;
  LocalClock clock;
  RunDelivery delivery;
  KafkaCounters counters;
  std::string failure;
  {
    Engine engine(DefaultTemplates());
    PipelineOptions options;
    options.batchSize = args.batch;
    options.defaultSource = lp::text::ToUtf16(LocalHostName());
    options.delivery = delivery.Service();
    KafkaReader reader(args.settings, DatabaseUrl(), engine, *sink, stats, clock, options,
                       std::chrono::milliseconds(args.batchMilliseconds));
    try {
      reader.Start();
    } catch (const std::exception& error) {
      std::cerr << "logicprocessor run: " << error.what() << "\n";
      return 2;
    }
    std::cerr << "logicprocessor: reading kafka topics as a member of group " << args.settings.group << std::endl;
    if (!args.readyFile.empty()) {
      std::ofstream(args.readyFile + ".part") << "kafka " << args.settings.group << "\n";
      std::rename((args.readyFile + ".part").c_str(), args.readyFile.c_str());
    }
    try {
      while (true) {
        const int signal = TakeSignal(signals);
        if (signal == SIGHUP) Reload(reader, engine);
        if (signal == SIGINT || signal == SIGTERM) {
          std::cerr << "logicprocessor: " << (signal == SIGINT ? "SIGINT" : "SIGTERM")
                    << ", finishing: what was read is stored, the offsets committed" << std::endl;
          break;
        }
        if (!reader.Step()) break;
      }
      reader.Finish();
    } catch (const std::exception& error) {
      failure = error.what();
    }
    if (failure.empty()) failure = reader.Failure();
    counters = reader.Counters();
  }  // the engine ends here: every store is done before the summary
  delivery.Finish();
  const bool alertsWritten = sink->Finish(std::chrono::seconds(2));
  CollectComputerTotals(stats);
  PrintSummary(stats, std::cerr);
  PrintKafkaSummary(counters, std::cerr);
  delivery.PrintSummary(std::cerr);
  if (!failure.empty()) std::cerr << "logicprocessor: " << failure << "\n";
  int status = stats.rowsRefused > 0 || !failure.empty() || !alertsWritten ? 1 : 0;
  if (status == 0 && stats.rowsWaitingInSpool != 0) status = kExitRowsInSpool;
  if (status == 0) status = delivery.Status();
  return status;
}

}  // namespace lp::host
