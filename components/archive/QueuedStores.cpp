/*
 * Limits how many of a thread's batches are unsettled at once and hands their outcomes back:
 * Reserve takes a place, Settle frees it and files the outcome, Take removes that outcome.
 */
#include "QueuedStores.h"

namespace lp::archive {

std::shared_ptr<QueuedStores> QueuedStores::OfThisThread(bool make) {
  thread_local std::shared_ptr<QueuedStores> stores;
  if (!stores && make) stores = std::make_shared<QueuedStores>();
  return stores;
}

void QueuedStores::Reserve() {
  std::unique_lock lock(mutex);
  changed.wait(lock, [this] { return unsettled < kMostUnsettled; });
  ++unsettled;
}

void QueuedStores::Settle(int64_t number, const std::optional<StoreTotals>& outcome) {
  {
    std::lock_guard lock(mutex);
    --unsettled;
    if (outcome) settled[number] = *outcome;
  }
  changed.notify_all();
}

bool QueuedStores::Take(int64_t number, bool wait, StoreTotals& outcome) {
  std::unique_lock lock(mutex);
  auto found = settled.end();
  const auto told = [&] { return (found = settled.find(number)) != settled.end(); };
  if (wait) {
    // The number must have an outcome filed or still to come: nothing else ends this wait.
    changed.wait(lock, told);
  } else if (!told()) {
    return false;
  }
  outcome = found->second;
  settled.erase(found);
  return true;
}

}  // namespace lp::archive
