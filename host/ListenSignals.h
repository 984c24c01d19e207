// listen's signal thread: it takes SIGHUP, SIGINT and SIGTERM (blocked in
// every other thread). SIGHUP asks the dispatcher to reload the
// configuration between two chunks. On the first SIGINT or SIGTERM it stops
// the inputs and closes the queue; if the engine has not finished `limit`
// later (an archive that does not answer), it ends the program, saying what
// was not stored.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "inputs/Input.h"
#include "pipeline/MessageQueue.h"

namespace lp::host {

class SignalThread {
 public:
  using Clock = std::chrono::steady_clock;

  // Raises std::runtime_error when the signals cannot be waited for.
  SignalThread(Input& input, MessageQueue& queue, std::chrono::seconds limit);
  ~SignalThread();
  SignalThread(const SignalThread&) = delete;
  SignalThread& operator=(const SignalThread&) = delete;

  // Taken by the engine between batches.
  bool TakeReload() { return reload.exchange(false); }
  bool Stopping() const { return stopping.load(); }
  Clock::time_point StopDeadline() const { return stoppedAt.load() + limit; }

  // The engine has stored what it could: the program may end normally.
  void Finished();

 private:
  void Run();
  bool IsFinished();
  // Gives the engine until the deadline and a little more to end on its own.
  void Watch();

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

}  // namespace lp::host
