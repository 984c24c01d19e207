// Replays a spool while no batch comes: a database replays its spooled
// batches before each new one, so without traffic they would wait until
// the next batch or the end. Once armed, `replay` runs every `interval` on
// a thread of its own (taking the database's lock as a store does) until it
// says nothing is left. An interval of zero: never.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace lp::store {

class IdleReplay {
 public:
  // `replay`: true when no batch is left to replay.
  IdleReplay(std::chrono::milliseconds interval, std::function<bool()> replay)
      : interval(interval), replay(std::move(replay)) {}
  ~IdleReplay() { Stop(); }
  IdleReplay(const IdleReplay&) = delete;
  IdleReplay& operator=(const IdleReplay&) = delete;

  // Batches wait: starts the thread unless it runs.
  void Arm() {
    if (interval.count() <= 0) return;  // replays happen before stores only
    std::lock_guard lock(mutex);
    armed = true;
    if (!thread.joinable() && !stopping) thread = std::thread([this] { Run(); });
    wake.notify_all();
  }

  // Ends the thread (not to be called with the database's lock held). Arm
  // starts it again.
  void Stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      wake.notify_all();
    }
    if (thread.joinable()) thread.join();
    std::lock_guard lock(mutex);
    stopping = false;
  }

 private:
  void Run() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (!armed) {
        wake.wait(lock, [&] { return armed || stopping; });
        continue;
      }
      if (wake.wait_for(lock, interval, [&] { return stopping; })) break;
      lock.unlock();
      bool done = false;
      try {
        done = replay();
      } catch (...) {
        // Tried again after the next interval.
      }
      lock.lock();
      if (done) armed = false;
    }
  }

  const std::chrono::milliseconds interval;
  const std::function<bool()> replay;
  std::mutex mutex;  // guards what follows
  std::condition_variable wake;
  bool armed = false;
  bool stopping = false;
  std::thread thread;
};

}  // namespace lp::store
