// What delivery did in this run, counted where it happens.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>

namespace lp::host::delivery {

struct Counters {
  std::atomic<uint64_t> alerts{0};            // alerts collected from the engine
  std::atomic<uint64_t> unrouted{0};          // alerts no channel reaches (no message made)
  std::atomic<uint64_t> notQueued{0};         // alerts lost because the outbox could not be written
  std::atomic<uint64_t> queued{0};            // messages put into the outbox
  std::atomic<uint64_t> delivered{0};         // messages a server accepted, one alert each
  std::atomic<uint64_t> digests{0};           // digest messages a server accepted
  std::atomic<uint64_t> inDigests{0};         // messages those digests stood for
  std::atomic<uint64_t> temporaryFailures{0};  // attempts that will be tried again
  std::atomic<uint64_t> deadLetters{0};        // messages refused for good
  std::atomic<uint64_t> held{0};               // messages flood control held for a digest
};

// The delivery lines of the summary; `waiting`: messages left in the outbox
// (-1: unknown).
void PrintCounters(const Counters& counters, int64_t waiting, std::ostream& out);

}  // namespace lp::host::delivery
