// Runs a store on a thread of its own once a time set by Arm has come, so
// that reports held back while batches come quickly are stored also when no
// further batch comes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace lp::monitor {

class StoreTimer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StoreTimer(std::function<void()> store) : store(std::move(store)) {}
  ~StoreTimer() { Stop(); }
  StoreTimer(const StoreTimer&) = delete;
  StoreTimer& operator=(const StoreTimer&) = delete;

  // `store` runs once at `due` (or at the earlier time already set); starts
  // the thread unless it runs.
  void Arm(Clock::time_point due) {
    std::lock_guard lock(mutex);
    if (stopping) return;
    if (!armed || due < this->due) this->due = due;
    armed = true;
    if (!thread.joinable()) thread = std::thread([this] { Run(); });
    wake.notify_all();
  }

  // Ends the thread; a store that is due does not run.
  void Stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      wake.notify_all();
    }
    if (thread.joinable()) thread.join();
  }

 private:
  void Run() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (!armed) {
        wake.wait(lock, [&] { return armed || stopping; });
        continue;
      }
      if (wake.wait_until(lock, due, [&] { return stopping || Clock::now() >= due; }) && !stopping) {
        armed = false;
        lock.unlock();
        store();  // takes the manager's lock; never raises
        lock.lock();
      }
    }
  }

  std::function<void()> store;
  std::mutex mutex;  // guards due, armed, stopping
  std::condition_variable wake;
  Clock::time_point due{};
  bool armed = false;
  bool stopping = false;
  std::thread thread;
};

}  // namespace lp::monitor
