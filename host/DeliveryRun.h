// The alert delivery of one run of `process` or `listen`: made from the
// configuration in force and started with the run; at its end it waits for
// the outbox (as long as `delivery: drain` allows) and stops.
#pragma once

#include <memory>
#include <ostream>

#include "delivery/DeliveryService.h"

namespace lp::host {

class RunDelivery {
 public:
  // Opens the outbox and starts the senders when the configuration has a
  // channel. Raises std::runtime_error when the outbox cannot be opened.
  RunDelivery();
  ~RunDelivery();
  RunDelivery(const RunDelivery&) = delete;
  RunDelivery& operator=(const RunDelivery&) = delete;

  // What the pipeline hands the alerts to.
  delivery::DeliveryService* Service() { return service.get(); }
  // Waits for the outbox, bounded, then ends the senders. Once.
  void Finish();
  // The delivery lines of the summary (nothing without a channel).
  void PrintSummary(std::ostream& out);
  // The part of the exit status delivery decides: 0 when every alert was
  // delivered, 1 when one was refused for good or could not be queued, 3
  // when messages wait in the outbox.
  int Status();

 private:
  std::unique_ptr<delivery::DeliveryService> service;
  double drainSeconds = 0;
  bool finished = false;
  int64_t waiting = 0;
};

}  // namespace lp::host
