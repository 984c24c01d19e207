/*
 * Routes collected alerts into messages, stores them in the outbox and leaves the sending to one
 * thread per channel. Accept gathers a batch, Queue writes it under the collector's lock, and the
 * senders are woken only once the write has succeeded. The senders report back through the shared
 * counters, from which Queue works out how full the outbox is, while Waiting and Drain ask the
 * outbox itself. Without a channel there is neither outbox nor sender, so the methods that would
 * touch the outbox leave early.
 */
#include "delivery/DeliveryService.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include "delivery/Payloads.h"
#include "logicprocessor/monitor/HostCounters.h"

namespace lp::host::delivery {

// The alert and delivered lines are always printed, the others only when they have something to
// tell. A waiting count of 0 prints nothing.
void PrintCounters(const Counters& c, int64_t waiting, std::ostream& out) {
  out << "alerts for delivery: " << c.alerts << " (" << c.queued << " messages into the outbox";
  if (c.unrouted > 0) out << "; " << c.unrouted << " reach no recipient on any channel";
  out << ")\n";
  if (c.notQueued > 0) {
    out << "alerts not delivered, the outbox could not take them (failing, or at its bound): " << c.notQueued << "\n";
  }
  out << "messages delivered: " << c.delivered << "\n";
  if (c.digests > 0 || c.held > 0) {
    out << "digests delivered: " << c.digests << " (standing for " << c.inDigests << " messages flood control held)\n";
  }
  if (c.temporaryFailures > 0) out << "delivery attempts to be tried again: " << c.temporaryFailures << "\n";
  if (c.deadLetters > 0) {
    out << "messages refused for good: " << c.deadLetters << " (in the dead letters: logicprocessor outbox list)\n";
  }
  if (waiting > 0) {
    out << "messages waiting in the outbox: " << waiting
        << " (delivered by the next run, or now with logicprocessor outbox retry)\n";
  } else if (waiting < 0) {
    out << "messages waiting in the outbox: unknown (the outbox cannot be read)\n";
  }
}

// The router is built from the member, not from the parameter, which has been moved from by then.
DeliveryService::DeliveryService(lp::settings::DeliverySettings settings_)
    : settings(std::move(settings_)), router(settings) {
  if (!Enabled()) return;
  outbox = std::make_unique<Outbox>(settings.outboxPath);
  // Flood windows of an earlier run are gone: its held messages are judged again.
  outbox->ReleaseHeld();
  // Taken before any sender runs: Queue adds and subtracts this run's counters, which start at 0,
  // on top of this number.
  waitingAtStart = outbox->WaitingCount();
  for (const auto& [channel, count] : outbox->WaitingByChannel()) {
    const std::string& name = channel;  // clang 14 cannot capture a structured binding
    const bool known = std::any_of(settings.channels.begin(), settings.channels.end(),
                                   [&](const lp::settings::ChannelSettings& c) { return c.name == name; });
    // No sender is made for such a channel, so its messages stay. They are part of waitingAtStart
    // and so take up room under the bound.
    if (!known) {
      std::cerr << "logicprocessor: " << count << " messages in the outbox wait for the channel " << Printable(channel)
                << ", which the configuration no longer has (logicprocessor outbox list; purge --waiting drops them)"
                << std::endl;
    }
  }
  // The loop variable has to be a reference: each sender keeps references to its channel, the
  // settings and the counters. The channel list must therefore not change while senders exist.
  for (const lp::settings::ChannelSettings& channel : settings.channels) {
    senders.push_back(std::make_unique<ChannelSender>(settings, channel, counters));
  }
}

// After the usual sequence this stops the senders a second time, so ChannelSender::Stop has to
// bear a repeated call.
DeliveryService::~DeliveryService() { Stop(); }

void DeliveryService::Start() {
  for (auto& sender : senders) sender->Start();
}

void DeliveryService::Accept(const std::vector<Alert>& alerts) {
  counters.alerts += alerts.size();
  if (!Enabled() || alerts.empty()) return;
  std::vector<Message> messages;
  // One alert can give several messages, or none. Those of the whole batch are collected first so
  // that a single transaction stores them all.
  for (const Alert& alert : alerts) {
    if (router.Route(alert, messages) == 0) ++counters.unrouted;
  }
  if (!Queue(messages)) {
    counters.notQueued += alerts.size();
    return;
  }
  // Queue has committed by now, so a woken sender finds the new rows. All senders are woken, even
  // those whose channel got nothing.
  for (auto& sender : senders) sender->Wake();
  PublishCounters();
}

// A batch goes in whole or not at all. With 5 messages at the start, 10 queued, 3 delivered, 2 in
// digests and 1 dead, 9 are waiting; under a bound of 10 a batch of one still fits, and a batch of
// two is turned away.
bool DeliveryService::Queue(const std::vector<Message>& messages) {
  std::lock_guard<std::mutex> lock(collectorMutex);
  // What waits now, from the counts (a COUNT over a large outbox per batch would cost).
  const int64_t waiting = waitingAtStart + static_cast<int64_t>(counters.queued) -
                          static_cast<int64_t>(counters.delivered + counters.inDigests + counters.deadLetters);
  try {
    if (waiting + static_cast<int64_t>(messages.size()) > settings.outboxMost) {
      // Caught just below, so a full outbox and a failed write take the same path: reported once,
      // then only counted.
      throw std::runtime_error("the outbox holds " + std::to_string(waiting) + " messages, its bound (delivery: outbox_most " +
                               std::to_string(settings.outboxMost) + ") leaves no room");
    }
    outbox->Add(messages, Now());
    counters.queued += messages.size();
    return true;
  } catch (const std::exception& e) {
    if (!reportedFailure) {
      std::cerr << "logicprocessor: " << e.what() << "; the alerts of this batch are not delivered (counted)"
                << std::endl;
      reportedFailure = true;
    }
    return false;
  }
}

// Must not be called with collectorMutex held: Waiting locks it, and a std::mutex cannot be locked
// twice by one thread. The flag is false for the running totals and true for the waiting count,
// which can also fall.
void DeliveryService::PublishCounters() {
  struct Line {
    const char* name;
    const char* help;
    uint64_t value;
  };
  const Counters& c = counters;
  const Line lines[] = {
      {"logicprocessor_alerts_total", "Alerts collected from the engine for delivery.", c.alerts},
      {"logicprocessor_alerts_unrouted_total", "Alerts no channel reaches.", c.unrouted},
      {"logicprocessor_alerts_not_queued_total", "Alerts lost: the outbox could not be written.", c.notQueued},
      {"logicprocessor_alert_messages_queued_total", "Messages put into the outbox.", c.queued},
      {"logicprocessor_alert_messages_delivered_total", "Messages a server accepted.", c.delivered},
      {"logicprocessor_alert_digests_total", "Digest messages a server accepted.", c.digests},
      {"logicprocessor_alert_messages_in_digests_total", "Messages the accepted digests stood for.", c.inDigests},
      {"logicprocessor_alert_messages_held_total", "Messages flood control held for a digest.", c.held},
      {"logicprocessor_alert_delivery_failures_total", "Delivery attempts that are tried again.",
       c.temporaryFailures},
      {"logicprocessor_alert_dead_letters_total", "Messages refused for good.", c.deadLetters},
  };
  for (const Line& l : lines) lp::monitor::SetHostCounter({l.name, l.help, false, static_cast<int64_t>(l.value)});
  lp::monitor::SetHostCounter(
      {"logicprocessor_alert_messages_waiting", "Messages waiting in the outbox.", true, Waiting()});
}

// Counts rows channel by channel, so messages of channels no longer configured are left out,
// unlike in the number Queue works with.
int64_t DeliveryService::Waiting() {
  if (!Enabled()) return 0;
  std::lock_guard<std::mutex> lock(collectorMutex);
  try {
    int64_t waiting = 0;
    for (const lp::settings::ChannelSettings& channel : settings.channels) waiting += outbox->WaitingCount(channel.name);
    return waiting;
  } catch (const std::exception&) {
    return -1;
  }
}

int64_t DeliveryService::Drain(double seconds) {
  if (!Enabled()) return 0;
  for (auto& sender : senders) sender->Drain();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // Due times are stored as seconds since the epoch, so they are compared with this wall-clock
  // end. The loop itself is bounded by the steady clock, which a change of the system time does
  // not move.
  const double end = Now() + seconds;
  // Waits while a sender may still send something before the end; messages
  // due later (backing off from a failing server) stay for the next run.
  auto sendable = [&] {
    // The lock is taken for each poll and not over the sleep, so Accept can still get to the
    // outbox. With 10 seconds to go, a message due in 30 does not count, and the wait ends at once
    // if nothing else is left.
    std::lock_guard<std::mutex> lock(collectorMutex);
    int64_t n = 0;
    for (const lp::settings::ChannelSettings& channel : settings.channels) n += outbox->DueBy(channel.name, end);
    return n;
  };
  try {
    while (sendable() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } catch (const std::exception& e) {
    // A failed read only ends the waiting; the counters are still published and the caller still
    // gets a result.
    std::cerr << "logicprocessor: " << e.what() << std::endl;
  }
  PublishCounters();
  return Waiting();
}

void DeliveryService::Stop() {
  for (auto& sender : senders) sender->Stop();
}

void DeliveryService::PrintSummary(std::ostream& out) {
  if (!Enabled()) return;
  PrintCounters(counters, Waiting(), out);
}

}  // namespace lp::host::delivery
