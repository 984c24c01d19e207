// What every input of the service is: something that reads messages (a
// socket, a file followed, the journal) on a thread of its own and hands each
// to the queue. A socket never waits for the engine or the archive below it
// (what a full queue refuses is counted); a followed file and the journal
// keep their data, so their own thread waits for room instead (and gives up
// at Stop, reading on from there at the next start).
//
// Life of an input, driven by one owner thread:
//  1. made with its settings (nothing is opened yet);
//  2. Start(queue): opens what it reads (raising std::runtime_error with the
//     reason when it cannot: a port in use, a file missing) and starts its
//     thread, which pushes each message to `queue` (the queue outlives it);
//  3. Stop(): the input stops reading new data, hands over what had already
//     arrived (bounded, so a sender that never pauses cannot hold it), ends
//     its thread and returns; calling it again does nothing;
//  4. Count(stats): adds what it counted (messages, drops at its edge) to the
//     run's figures, after Stop.
// An input counts what it had to refuse itself; the queue counts what it
// refused (Push returned false).
#pragma once

#include "Summary.h"
#include "pipeline/MessageQueue.h"

namespace lp::host {

class Input {
 public:
  virtual ~Input() = default;
  virtual void Start(MessageQueue& queue) = 0;
  virtual void Stop() = 0;
  virtual void Count(Stats& stats) const = 0;
};

}  // namespace lp::host
