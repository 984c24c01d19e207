// Chunks of input shared in order by a fixed set of worker threads.
//
// One thread (the producer) pushes chunks; the window holds a bounded number
// of them (chunks and bytes). Each chunk is prepared once (parsed, its rows
// given their workers) by whichever worker gets there first: a worker whose
// next chunk is not prepared yet prepares the oldest chunk nobody has taken
// meanwhile, so the preparing runs on every worker at once. Then every
// worker visits every chunk, in the order they were pushed, and takes its
// own rows of it. A chunk leaves the window once every worker has visited it.
//
// What the window holds is bounded by chunks, and by the bytes each worker
// may have to take: its bytes of the prepared chunks (the preparing tells
// how many of a chunk's bytes are whose) and the bytes of the chunks not
// prepared yet. So a worker that waits (for its store, say) makes the
// producer wait once it has that much to take, while the others go on
// meanwhile with what the chunks hold for them.
//
// Workers also say whether they hold rows not yet stored (Done, Holding), so
// that the producer can tell when everything it pushed is stored (Idle).
// Pause stops every worker once it has taken every chunk pushed so far, so
// that the producer may change what the workers use; Resume lets them go on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace lp::host {

template <typename Chunk>
class ChunkWindow {
 public:
  using Clock = std::chrono::steady_clock;
  // Prepares a chunk, on the thread of worker `worker`, and adds to
  // `bytesOf` (one entry per worker, zero on entry) the bytes of the chunk
  // each worker is to take. It may throw: the chunk is then `failed` (see
  // Next).
  using Prepare = std::function<void(Chunk& chunk, size_t worker, std::vector<size_t>& bytesOf)>;

  // `mostChunks` and `mostBytes` bound what the window holds, as above (one
  // chunk is always taken, whatever its size).
  ChunkWindow(size_t workers, size_t mostChunks, size_t mostBytes, Prepare prepare)
      : prepare(std::move(prepare)), mostChunks(mostChunks == 0 ? 1 : mostChunks), mostBytes(mostBytes),
        states(workers == 0 ? 1 : workers) {}
  ChunkWindow(const ChunkWindow&) = delete;
  ChunkWindow& operator=(const ChunkWindow&) = delete;

  // Producer: adds a chunk of `bytes`; waits while the window is full.
  void Push(std::shared_ptr<Chunk> chunk, size_t bytes) {
    std::unique_lock lock(mutex);
    producerWaiting = true;
    room.wait(lock, [&] {
      if (slots.empty()) return true;
      if (slots.size() >= mostChunks) return false;
      // What a worker may have to take: its bytes of the prepared chunks,
      // and any of those not prepared yet.
      for (const WorkerState& s : states) {
        if (s.toTake + unprepared + bytes > mostBytes) return false;
      }
      return true;
    });
    producerWaiting = false;
    slots.push_back({std::move(chunk), bytes, State::Waiting, states.size(), nullptr, {}});
    unprepared += bytes;
    changed.notify_all();
  }

  // Producer: returns once every worker has taken every chunk pushed and
  // waits in Paused.
  void Pause() {
    std::unique_lock lock(mutex);
    pauseAsked = true;
    changed.notify_all();
    changed.wait(lock, [&] {
      for (const WorkerState& s : states) {
        if (!s.paused) return false;
      }
      return true;
    });
  }
  void Resume() {
    std::lock_guard lock(mutex);
    pauseAsked = false;
    changed.notify_all();
  }
  // Producer: no more chunks; each worker gets End once it has taken them all.
  void Close() {
    std::lock_guard lock(mutex);
    closed = true;
    changed.notify_all();
  }
  // Whether every chunk pushed has been taken by every worker and no worker
  // holds rows it has not stored.
  bool Idle() const {
    std::lock_guard lock(mutex);
    if (!slots.empty()) return false;
    for (const WorkerState& s : states) {
      if (s.holding) return false;
    }
    return true;
  }

  enum class Event {
    Ready,    // `out` is the worker's next chunk, prepared: take its rows, then call Done
    Timeout,  // `until` passed
    Pause,    // Pause was asked and the worker has taken every chunk: call Paused
    End,      // closed, and the worker has taken every chunk
  };
  // Worker: its next chunk, once prepared. `failure`: what its preparing
  // threw (null when it did not).
  Event Next(size_t worker, Clock::time_point until, std::shared_ptr<Chunk>& out, std::exception_ptr& failure) {
    WorkerState& self = states[worker];
    std::unique_lock lock(mutex);
    while (true) {
      const size_t at = static_cast<size_t>(self.cursor - first);
      if (at < slots.size()) {
        Slot& next = slots[at];
        if (next.state == State::Ready) {
          out = next.chunk;
          failure = next.failure;
          return Event::Ready;
        }
        if (PrepareOneLocked(lock, at, worker)) continue;
      } else if (pauseAsked) {
        return Event::Pause;
      } else if (closed) {
        return Event::End;
      }
      if (changed.wait_until(lock, until) == std::cv_status::timeout && Clock::now() >= until) {
        return Event::Timeout;
      }
    }
  }
  // Worker: whether chunks after the one Next gave wait for it.
  bool MoreWaiting(size_t worker) const {
    std::lock_guard lock(mutex);
    return first + slots.size() > states[worker].cursor + 1;
  }
  // Worker: it has taken its rows of the chunk Next gave; `holding`: rows it
  // has not stored yet.
  void Done(size_t worker, bool holding) {
    WorkerState& self = states[worker];
    std::shared_ptr<Chunk> last;  // freed after the lock: a chunk holds thousands of messages
    std::lock_guard lock(mutex);
    Slot& slot = slots[static_cast<size_t>(self.cursor - first)];
    ++self.cursor;
    self.holding = holding;
    if (!slot.bytesOf.empty()) self.toTake -= slot.bytesOf[worker];
    if (--slot.left == 0) last = std::move(slot.chunk);
    while (!slots.empty() && slots.front().left == 0) {
      slots.pop_front();
      ++first;
    }
    if (producerWaiting) room.notify_one();
  }
  // Worker: whether it holds rows not stored (after storing them, say).
  void Holding(size_t worker, bool holding) {
    std::lock_guard lock(mutex);
    states[worker].holding = holding;
  }
  // Worker: after Event::Pause (and storing what it held): waits for Resume.
  void Paused(size_t worker) {
    WorkerState& self = states[worker];
    std::unique_lock lock(mutex);
    self.paused = true;
    self.holding = false;
    changed.notify_all();
    changed.wait(lock, [&] { return !pauseAsked; });
    self.paused = false;
  }

 private:
  enum class State { Waiting, Preparing, Ready };
  struct Slot {
    std::shared_ptr<Chunk> chunk;
    size_t bytes;
    State state;
    size_t left;  // workers that have not taken their rows yet
    std::exception_ptr failure;
    std::vector<size_t> bytesOf;  // once prepared: the bytes each worker is to take
  };
  struct WorkerState {
    uint64_t cursor = 0;  // the number of its next chunk
    size_t toTake = 0;    // bytes of prepared chunks it has not taken
    bool holding = false;
    bool paused = false;
  };

  // Prepares the oldest waiting chunk from `from` on, without the lock;
  // false when there is none.
  bool PrepareOneLocked(std::unique_lock<std::mutex>& lock, size_t from, size_t worker) {
    for (size_t i = from; i < slots.size(); ++i) {
      if (slots[i].state != State::Waiting) continue;
      const uint64_t number = first + i;
      std::shared_ptr<Chunk> chunk = slots[i].chunk;
      slots[i].state = State::Preparing;
      lock.unlock();
      std::exception_ptr failure;
      std::vector<size_t> bytesOf(states.size(), 0);
      try {
        prepare(*chunk, worker, bytesOf);
      } catch (...) {
        failure = std::current_exception();
        bytesOf.assign(states.size(), 0);
      }
      lock.lock();
      // Slots before it may have left meanwhile, never this one: it has
      // workers still to take it.
      Slot& slot = slots[static_cast<size_t>(number - first)];
      slot.failure = failure;
      slot.state = State::Ready;
      for (size_t w = 0; w < states.size(); ++w) states[w].toTake += bytesOf[w];
      slot.bytesOf = std::move(bytesOf);
      unprepared -= slot.bytes;
      changed.notify_all();
      if (producerWaiting) room.notify_one();
      return true;
    }
    return false;
  }

  const Prepare prepare;
  const size_t mostChunks;
  const size_t mostBytes;
  mutable std::mutex mutex;  // guards everything below
  std::condition_variable changed;  // for the workers, and Pause
  std::condition_variable room;     // for Push
  bool producerWaiting = false;
  std::deque<Slot> slots;
  uint64_t first = 0;      // the number of slots.front()
  size_t unprepared = 0;   // bytes of the slots not prepared yet
  std::vector<WorkerState> states;
  bool pauseAsked = false;
  bool closed = false;
};

}  // namespace lp::host
