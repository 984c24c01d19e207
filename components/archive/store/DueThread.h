// Runs work on a thread of its own once a time set by Arm has come: the
// monitor's store of reports held back while batches come quickly, and a
// spool's replay while no batch comes. The work gives the time it wants to
// run again, or nothing to wait for the next Arm. The thread starts with the
// first Arm; Stop ends it (work that is due does not run) and a later Arm
// starts it again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace lp::store {

class DueThread {
 public:
  using Clock = std::chrono::steady_clock;
  using Work = std::function<std::optional<Clock::time_point>()>;

  explicit DueThread(Work work) : work(std::move(work)) {}
  ~DueThread() { Stop(); }
  DueThread(const DueThread&) = delete;
  DueThread& operator=(const DueThread&) = delete;

  // The work runs once at `due`, or at the earlier time already set.
  void Arm(Clock::time_point due) {
    std::lock_guard lock(mutex);
    SetDue(due);
    if (!thread.joinable() && !stopping) thread = std::thread([this] { Run(); });
    wake.notify_all();
  }

  // Ends the thread (not to be called from the work, nor with a lock the
  // work takes).
  void Stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      wake.notify_all();
    }
    if (thread.joinable()) thread.join();
    std::lock_guard lock(mutex);
    stopping = false;
    armed = false;
  }

 private:
  void SetDue(Clock::time_point at) {
    if (!armed || at < due) due = at;
    armed = true;
  }

  void Run() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (!armed) {
        wake.wait(lock, [&] { return armed || stopping; });
        continue;
      }
      const Clock::time_point at = due;
      if (!wake.wait_until(lock, at, [&] { return stopping || due < at; })) {
        armed = false;
        lock.unlock();
        const std::optional<Clock::time_point> again = work();
        lock.lock();
        if (again) SetDue(*again);
      }
    }
  }

  const Work work;
  std::mutex mutex;  // guards what follows
  std::condition_variable wake;
  Clock::time_point due{};
  bool armed = false;
  bool stopping = false;
  std::thread thread;
};

}  // namespace lp::store
