// The stores one engine thread queued (SetStoresQueued): how many are not
// settled yet, so that the thread holds at most a few converted batches, and
// the outcomes of those settled until the thread takes them. Shared between
// the thread and the writer that settles its batches.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "logicprocessor/archive/Archive.h"

namespace lp::archive {

class QueuedStores {
 public:
  // Batches of one thread queued and not yet settled: its next store waits
  // below this.
  static constexpr int64_t kMostUnsettled = 2;

  // The calling thread's (made on first use; null when never used and not `make`).
  static std::shared_ptr<QueuedStores> OfThisThread(bool make);
  // Waits until fewer than kMostUnsettled batches of the thread are
  // unsettled, and counts one more.
  void Reserve();
  // A batch counted by Reserve is settled: with its outcome, or with none
  // when it was not queued after all.
  void Settle(int64_t number, const std::optional<StoreTotals>& outcome);
  // The outcome of batch `number`, once (waiting for it when `wait`).
  bool Take(int64_t number, bool wait, StoreTotals& outcome);

 private:
  std::mutex mutex;  // guards the rest
  std::condition_variable changed;
  int64_t unsettled = 0;
  std::map<int64_t, StoreTotals> settled;  // by the batch's number
};

}  // namespace lp::archive
