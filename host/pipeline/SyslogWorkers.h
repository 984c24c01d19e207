// Several engine threads for syslog rows. Each worker has a thread, a
// syslog processor of its own (Engine::SyslogProcessor(i)), a pipeline and
// a bounded queue; a message goes to the worker of the computer it resolves
// to (the same resolution the engine makes; computers spread over the
// workers as pipeline/InputParts.h's PartOwners says), so each computer's rows reach
// one processor in the order they came and its thresholds stay exact, and
// its alerts and commands keep their order. The archive's lock of each kind
// serialises the stores. Journal entries go by their host name as syslog
// messages do. The lines of followed W3C files all go to the first worker,
// which keeps each file's fields (its W3C parser) and alone makes the W3C
// processors, so a file's entries are read in order under its #Fields.
//
// Driven by one thread (the dispatcher): Add, Pause/Resume around a reload,
// Finish at the end. Count adds each worker's figures after Finish.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Engine.h"
#include "Pipeline.h"
#include "Summary.h"
#include "parse/SyslogParser.h"
#include "parse/W3cParser.h"
#include "pipeline/InputParts.h"
#include "pipeline/MessageQueue.h"

namespace lp::host {

class SyslogWorkers {
 public:
  // `count` workers (at least 1). `batchWait`: the longest a row waits for
  // its batch. Makes the processors on the calling thread. `clock` is the
  // dispatcher's; each worker has a clock of its own.
  SyslogWorkers(size_t count, Engine& engine, AlertSink& sink, LocalClock& clock, PipelineOptions options,
                std::chrono::milliseconds batchWait);
  ~SyslogWorkers();
  SyslogWorkers(const SyslogWorkers&) = delete;
  SyslogWorkers& operator=(const SyslogWorkers&) = delete;

  // Hands one message (not blank) of `kind` from `address` to its
  // computer's worker; waits while that worker's queue is full.
  void Add(QueuedMessage message);

  // Every worker hands its rows to the engine and waits; then the caller may
  // reload the configuration and release the processors. Resume makes the
  // processors again and lets the workers go on.
  void Pause();
  void Resume();

  // Hands everything queued to the engine and ends the threads.
  void Finish();
  // Adds the workers' figures to `stats` (after Finish).
  void Count(Stats& stats) const;
  // Adds the workers' figures as of their last batch, while they run.
  void Snapshot(Stats& stats) const;
  // Whether every message handed to a worker so far has been stored (handed
  // to the archive in a batch): no worker has one queued or a row pending.
  bool Idle() const;

 private:
  struct Worker;
  size_t WorkerOf(std::string_view message, std::string_view address, MessageKind kind);
  void Run(Worker& worker);
  static void Handle(Worker& worker, const QueuedMessage& message);

  Engine& engine;
  const PipelineOptions options;
  const std::chrono::milliseconds batchWait;
  LocalClock& journalClock;  // the dispatcher's
  SyslogParser parser;  // the dispatcher's, to find the computer
  SyslogRecord record;
  // Found by the message's text without a copy of it.
  struct SourceHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, size_t, SourceHash, std::equal_to<>> workerOfSource;  // bounded, cleared on reload
  PartOwners owners;  // computers spread evenly over the workers
  std::vector<std::unique_ptr<Worker>> workers;
  bool finished = false;
};

}  // namespace lp::host
