// The sender of one channel: a thread with its own outbox connection that
// delivers the channel's due messages oldest first, backs off when the
// server fails, holds what flood control does not let through and sends
// it as one digest when the recipient's window ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "delivery/Alert.h"
#include "delivery/Counters.h"
#include "delivery/Outbox.h"
#include "delivery/Transport.h"
#include "logicprocessor/settings/Delivery.h"

namespace lp::host::delivery {

// Flood control of one channel: per recipient, at most `limit` messages in
// each window; the window opens with the first message.
class FloodControl {
 public:
  FloodControl(int limit, double windowSeconds) : limit(limit), window(windowSeconds) {}
  // Whether a message to `recipient` may go at `now` (counted when it may).
  bool Admit(const std::string& recipient, double now);
  // When the window of `recipient` ends (0: it has none).
  double WindowEnd(const std::string& recipient) const;

 private:
  struct State {
    double start = 0;
    int sent = 0;
  };
  const int limit;
  const double window;
  std::map<std::string, State> states;
};

class ChannelSender {
 public:
  ChannelSender(const lp::settings::DeliverySettings& settings, const lp::settings::ChannelSettings& channel,
                Counters& counters);
  ~ChannelSender();
  ChannelSender(const ChannelSender&) = delete;
  ChannelSender& operator=(const ChannelSender&) = delete;

  void Start();
  // New messages wait.
  void Wake();
  // Held messages go as digests at once, without waiting for their windows.
  void Drain();
  // Ends the thread; a transfer in progress is aborted (its message stays).
  void Stop();

 private:
  void Run();
  void Round(Outbox& box);
  void SendDigests(Outbox& box, double now);
  // Sends one message (or a digest standing for `ids`) and records the outcome.
  void Deliver(Outbox& box, const std::vector<int64_t>& ids, const std::string& recipient,
               const std::string& alertJson, int attempts, bool digest);
  SendResult Send(const std::string& recipient, const Alert& alert, const std::string& messageId);
  // How long to wait before the next round.
  double NextWake(Outbox& box, double now);

  const lp::settings::DeliverySettings& settings;
  const lp::settings::ChannelSettings& channel;
  Counters& counters;
  FloodControl flood;
  std::atomic<bool> stopping{false};
  std::atomic<bool> draining{false};
  std::unique_ptr<SmtpTransport> smtp;
  std::unique_ptr<HttpTransport> http;
  double pausedUntil = 0;  // after a temporary failure, the channel waits
  int failuresInRow = 0;
  int deadReported = 0;
  std::mutex mutex;  // guards `woken`
  std::condition_variable wake;
  bool woken = false;
  std::thread thread;
};

// Seconds since the epoch, now.
double Now();

}  // namespace lp::host::delivery
