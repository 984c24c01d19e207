// Replays a spool while no batch comes: a database replays its spooled
// batches before each new one, so without traffic they would wait until
// the next batch or the end. Once armed, `replay` runs every `interval` on
// a thread of its own (taking the database's lock as a store does) until it
// says nothing is left. An interval of zero: never.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "store/DueThread.h"

namespace lp::store {

class IdleReplay {
 public:
  // `replay`: true when no batch is left to replay.
  IdleReplay(std::chrono::milliseconds interval, std::function<bool()> replay)
      : interval(interval), replay(std::move(replay)) {}

  // Batches wait: the replay runs an interval from now, or sooner if it was
  // already due.
  void Arm() {
    if (interval.count() <= 0) return;  // replays happen before stores only
    thread.Arm(DueThread::Clock::now() + interval);
  }

  // Ends the thread (not to be called with the database's lock held). Arm
  // starts it again.
  void Stop() { thread.Stop(); }

 private:
  std::optional<DueThread::Clock::time_point> ReplayOnce() {
    bool done = false;
    try {
      done = replay();
    } catch (...) {
      // Tried again after the next interval.
    }
    if (done) return std::nullopt;
    return DueThread::Clock::now() + interval;
  }

  const std::chrono::milliseconds interval;
  const std::function<bool()> replay;
  DueThread thread{[this] { return ReplayOnce(); }};  // last: stopped first
};

}  // namespace lp::store
