// listen's dispatcher, on the program's main thread: it takes the received
// messages from the queue a chunk at a time, counts them, leaves the blank
// ones out and hands the others to the engine threads (pipeline/
// SyslogWorkers.h), or in edge mode forwards the syslog lines to Kafka keyed
// by their computer. Between two chunks it reloads the configuration when
// SIGHUP asked for it and gives `run` its tick.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Commands.h"
#include "Engine.h"
#include "ListenSignals.h"
#include "Pipeline.h"
#include "Summary.h"
#include "inputs/SyslogListener.h"
#include "kafka/KafkaProducer.h"
#include "parse/SyslogParser.h"
#include "pipeline/MessageQueue.h"
#include "pipeline/SyslogWorkers.h"

namespace lp::host {

class Dispatcher {
 public:
  // `forward`: edge mode, null otherwise. `clock`: this thread's, for the
  // parse that finds a forwarded line's key.
  Dispatcher(const ListenHooks& hooks, Engine& engine, SyslogWorkers& workers, Stats& stats,
             const SyslogListener& listener, KafkaProducer* forward, const PipelineOptions& options, LocalClock& clock);

  // Runs until the queue ends, or the shutdown deadline passes; the number
  // of received messages left unstored.
  uint64_t Run(MessageQueue& queue, SignalThread& signals);

 private:
  void Tick(MessageQueue& queue);
  void Hand(MessageBatch& messages);
  bool Keep(std::string_view text, std::string_view address, MessageKind kind);
  void Reload();

  const ListenHooks& hooks;
  Engine& engine;
  SyslogWorkers& workers;
  Stats& stats;
  const SyslogListener& listener;
  KafkaProducer* forward;  // edge mode: lines go to Kafka instead of the engine
  const PipelineOptions& options;
  const std::string defaultSource;
  SyslogParser parser;
  SyslogRecord record;
  bool saidStopping = false;
};

}  // namespace lp::host
