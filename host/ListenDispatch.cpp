#include "ListenDispatch.h"

#include <iostream>

#include "logicprocessor/common/Utf.h"
#include "logicprocessor/settings/Configuration.h"

namespace lp::host {

using Clock = std::chrono::steady_clock;

// How long the dispatcher waits for a chunk to fill once a message came.
// Rows wait for their batch far longer (--batch-ms); this costs them little.
constexpr auto kLinger = std::chrono::milliseconds(2);

Dispatcher::Dispatcher(const ListenHooks& hooks_, Engine& engine_, SyslogWorkers& workers_, Stats& stats_,
                       const SyslogListener& listener_, KafkaProducer* forward_, const PipelineOptions& options_,
                       LocalClock& clock)
    : hooks(hooks_), engine(engine_), workers(workers_), stats(stats_), listener(listener_), forward(forward_),
      options(options_), defaultSource(lp::text::ToUtf8(options_.defaultSource)), parser(clock) {}

uint64_t Dispatcher::Run(MessageQueue& queue, SignalThread& signals) {
  MessageBatch messages;
  while (true) {
    // A slow stream waits a little for more, so that the engine threads,
    // which all look at every chunk, wake once for several messages.
    const bool more = queue.Pop(messages, SyslogWorkers::kChunkMessages, Clock::now() + std::chrono::seconds(1),
                                SyslogWorkers::kChunkBytes, kLinger);
    Hand(messages);
    if (signals.TakeReload()) Reload();
    Tick(queue);
    if (signals.Stopping() && !saidStopping) {
      saidStopping = true;
      if (hooks.stopping) hooks.stopping();
    }
    if (!more) break;
    if (signals.Stopping() && Clock::now() >= signals.StopDeadline()) {
      const uint64_t left = queue.Counters().depth;
      std::cerr << "logicprocessor: the shutdown timeout passed; " << left << " received messages are not stored"
                << std::endl;
      workers.Finish();
      return left;
    }
  }
  workers.Finish();
  Tick(queue);  // everything taken from the queue is stored: the inputs' positions may be saved
  return 0;
}

void Dispatcher::Tick(MessageQueue& queue) {
  if (!hooks.tick) return;
  Stats figures = stats;  // this thread's counts and the engine threads' last batches
  workers.Snapshot(figures);
  listener.Count(figures);  // connections and datagrams as of its last turn
  hooks.tick(figures, queue, workers.Idle() && (forward == nullptr || forward->AllSettled()));
}

void Dispatcher::Hand(MessageBatch& messages) {
  messages.Filter([&](size_t i) { return Keep(messages.Text(i), messages.Address(i), messages.Kind(i)); });
  workers.Add(std::move(messages));
  messages.Clear();
}

bool Dispatcher::Keep(std::string_view text, std::string_view address, MessageKind kind) {
  if (kind == MessageKind::W3cStart) return true;  // no line of its own: the directives were read before
  ++stats.linesRead;
  stats.bytesRead += text.size();
  if (kind != MessageKind::Journal && text.find_first_not_of(" \t\r") == std::string_view::npos) {
    ++stats.blankLines;
    return false;
  }
  if (forward != nullptr && kind == MessageKind::Syslog) {
    // Keyed by the computer the row would name, so its lines stay in one partition.
    parser.Parse(text, record);
    const std::string_view source = SyslogSource(record, address, options);
    forward->Publish(source.empty() ? std::string_view(defaultSource) : source, text);
    return false;
  }
  return true;
}

void Dispatcher::Reload() {
  // Rows received so far are judged by the rules they came under, and go to
  // the threads of the computers these resolved them to.
  workers.Pause();
  std::vector<lp::settings::ConfigError> errors = lp::settings::ReloadConfiguration();
  if (!errors.empty()) {
    workers.Resume();
    std::cerr << lp::settings::FormatConfigErrors(errors)
              << "logicprocessor: SIGHUP: the new configuration was refused; the one in force stays" << std::endl;
    return;
  }
  engine.ReleaseProcessors();
  workers.Resume();
  std::cerr << "logicprocessor: SIGHUP: configuration reloaded" << std::endl;
}

}  // namespace lp::host
