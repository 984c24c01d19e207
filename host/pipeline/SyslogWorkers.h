// listen's engine threads. The dispatcher hands them the messages it takes
// from the service's queue, a chunk at a time, into a window they share
// (pipeline/ChunkWindow.h): the threads parse the chunks in parallel, each
// message once, and find each message's computer as the engine resolves it
// (pipeline/InputParts.h: its part, and the part's thread); then each
// thread hands its own rows of every chunk, in the order they came, to a
// pipeline and a syslog processor of its own (Engine::SyslogProcessor(i)).
// So each computer's rows reach one processor in the order they came, its
// thresholds stay exact, and its alerts and commands keep their order. A
// thread's batch goes when its oldest row has waited --batch-ms, or when it
// holds --batch rows and no more messages wait for the thread (while they
// wait, it grows up to ten times that: fewer, larger stores when the
// senders are ahead). Stores of several threads that meet go into one
// transaction of the archive.
// Journal entries go by their host name as syslog messages do. The lines of
// followed W3C files all go to the first thread, which keeps each file's
// fields (its W3C parser) and alone makes the W3C processors, so a file's
// entries are read in order under its #Fields.
//
// Driven by one thread (the dispatcher): Add, Pause/Resume around a reload,
// Finish at the end. Count adds each thread's figures after Finish.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Engine.h"
#include "Pipeline.h"
#include "Summary.h"
#include "parse/SyslogParser.h"
#include "parse/W3cParser.h"
#include "pipeline/ChunkWindow.h"
#include "pipeline/InputParts.h"
#include "pipeline/MessageQueue.h"

namespace lp::host {

class SyslogWorkers {
 public:
  // The most messages and bytes the dispatcher gives in one Add.
  static constexpr size_t kChunkMessages = 1024;
  static constexpr size_t kChunkBytes = 128u << 10;

  // `count` threads (at least 1). `batchWait`: the longest a row waits for
  // its batch. Makes the processors on the calling thread.
  SyslogWorkers(size_t count, Engine& engine, AlertSink& sink, PipelineOptions options,
                std::chrono::milliseconds batchWait);
  ~SyslogWorkers();
  SyslogWorkers(const SyslogWorkers&) = delete;
  SyslogWorkers& operator=(const SyslogWorkers&) = delete;

  // Hands messages (none blank) to the threads, after those given before;
  // waits while the threads are that far behind.
  void Add(MessageBatch&& messages);

  // Every thread takes every message given, hands its rows to the engine and
  // waits; then the caller may reload the configuration and release the
  // processors. Resume makes the processors again and lets the threads go on.
  void Pause();
  void Resume();

  // Hands everything given to the engine and ends the threads.
  void Finish();
  // Adds the threads' figures to `stats` (after Finish).
  void Count(Stats& stats) const;
  // Adds the threads' figures as of their last batch, while they run.
  void Snapshot(Stats& stats) const;
  // Whether every message given so far has been stored (handed to the
  // archive in a batch): none waits in the window nor in a batch.
  bool Idle() const { return window.Idle(); }

 private:
  struct Chunk {
    MessageBatch messages;
    std::vector<SyslogRecord> records;  // views into the messages' texts
    std::vector<uint16_t> owners;       // the thread of each message
  };
  struct Worker;
  void Prepare(Chunk& chunk, size_t worker, std::vector<size_t>& bytesOf);
  void Run(Worker& worker);
  bool BatchDue(Worker& worker) const;
  void Take(Worker& worker, const Chunk& chunk);
  void Handle(Worker& worker, const Chunk& chunk, size_t i);
  // `rows` cannot be handed over: counted refused, said once.
  void Refused(Worker& worker, size_t rows, const std::exception_ptr& error);

  Engine& engine;
  const PipelineOptions options;
  const std::chrono::milliseconds batchWait;
  PartOwners owners;  // computers spread evenly over the threads
  std::vector<std::unique_ptr<Worker>> workers;
  ChunkWindow<Chunk> window;
  std::mutex refusalLock;
  bool refusalSaid = false;
  bool finished = false;
};

}  // namespace lp::host
