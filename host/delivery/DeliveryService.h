// Alert delivery as a service the commands start and stop: alerts go into
// the outbox as they are collected, and one sender per channel delivers them
// (docs/delivery.md).
//
//   DeliveryService delivery(settings);   // opens the outbox
//   delivery.Start();                     // the senders run
//   delivery.Accept(alerts);              // after each batch: durable on return
//   delivery.Drain(seconds);              // at the end: waits, bounded
//   delivery.Stop();                      // the senders end
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

#include "delivery/Alert.h"
#include "delivery/ChannelSender.h"
#include "delivery/Counters.h"
#include "delivery/Outbox.h"
#include "delivery/Routing.h"
#include "logicprocessor/settings/Delivery.h"

namespace lp::host::delivery {

class DeliveryService {
 public:
  // Opens the outbox when `settings` has a channel; raises std::runtime_error
  // when it cannot be opened.
  explicit DeliveryService(lp::settings::DeliverySettings settings);
  ~DeliveryService();
  DeliveryService(const DeliveryService&) = delete;
  DeliveryService& operator=(const DeliveryService&) = delete;

  // Whether any channel is configured (without one, Accept only counts).
  bool Enabled() const { return !settings.channels.empty(); }

  // Starts one sender per channel. Messages left by an earlier run are
  // delivered as well.
  void Start();
  // Puts the messages of `alerts` into the outbox (on disk when it returns)
  // and wakes the senders. An outbox that cannot be written, or that holds
  // `outboxMost` messages already, is reported and the alerts are counted as
  // not queued. Any thread may call it, several at once (the engine threads
  // of a run share one service): they take the outbox one after the other.
  void Accept(const std::vector<Alert>& alerts);
  // Sends held messages as digests at once and waits until the channels'
  // messages are delivered or refused, or `seconds` passed. Returns how many
  // messages still wait.
  int64_t Drain(double seconds);
  // Ends the senders; what is not delivered stays in the outbox.
  void Stop();

  const Counters& Counts() const { return counters; }
  // Messages of the configured channels waiting in the outbox (-1: unknown).
  int64_t Waiting();
  // The delivery lines of the summary.
  void PrintSummary(std::ostream& out);
  // The counters into the monitor's metrics (lp::monitor::SetHostCounter).
  void PublishCounters();

 private:
  // Adds `messages` to the outbox unless it is at its bound; false (reported
  // once per run) when they could not be added.
  bool Queue(const std::vector<Message>& messages);

  lp::settings::DeliverySettings settings;
  Counters counters;
  Router router;
  // Guards `outbox` and `reportedFailure`: the collector's SQLite
  // connection must never be used by two threads at once (it is opened
  // without SQLite's own mutex, and one shared would corrupt the file).
  std::mutex collectorMutex;
  std::unique_ptr<Outbox> outbox;  // the collector's connection
  std::vector<std::unique_ptr<ChannelSender>> senders;
  bool reportedFailure = false;
  int64_t waitingAtStart = 0;  // messages an earlier run left
};

}  // namespace lp::host::delivery
