// Where alert XML goes: a file, a pipe or standard output, written on a
// thread of its own so that a reader that stalls (a full pipe, a FIFO no one
// reads) never holds the engine. The output is the engine's alert elements,
// one batch after the other, each batch's elements followed by a line break.
//
// Batches wait in a queue of at most `mostBytes`. A batch that finds it full
// waits for room while `waitWhile` (when given) answers true, so a batch job
// keeps every alert as long as its reader is only slow; otherwise (a server,
// or a job being stopped) it is not written, and counted: the rows still go
// to the archive. Each batch is flushed once written.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace lp::host {

class AlertSink {
 public:
  // `file` is not closed by the sink; it must outlive it.
  explicit AlertSink(std::FILE* file, size_t mostBytes = 64u << 20, std::function<bool()> waitWhile = {});
  // Waits for what is queued to be written (see Finish).
  ~AlertSink();
  AlertSink(const AlertSink&) = delete;
  AlertSink& operator=(const AlertSink&) = delete;

  // Queues one batch's alerts; never waits.
  void Write(std::string_view xml);

  // Waits until everything queued is written, or `limit` passes. True when
  // written; false when the output still holds the writer (it is then left
  // behind, and the program must end without closing the file: see
  // docs/reliability.md).
  bool Finish(std::chrono::milliseconds limit);

  // Whether a write failed (reported once on standard error).
  bool Failed() const;
  // Batches not written: the queue was full, or a write had failed.
  uint64_t BatchesDropped() const;

 private:
  void Run();

  std::FILE* file;
  const size_t mostBytes;
  const std::function<bool()> waitWhile;
  mutable std::mutex mutex;  // guards everything below
  std::condition_variable changed;
  std::deque<std::string> waiting;
  size_t waitingBytes = 0;
  bool writing = false;
  bool stopping = false;
  bool failed = false;
  bool fullSaid = false;
  uint64_t dropped = 0;
  std::thread writer;  // last: starts once the members above exist
};

}  // namespace lp::host
