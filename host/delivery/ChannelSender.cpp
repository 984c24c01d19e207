/*
 * Carries one channel's messages from the outbox to a mail server, a webhook or a file, on a
 * thread of its own. Each round reads the due messages, sends those FloodControl admits and puts
 * the others on hold until a digest sums them up. Deliver settles the outcome: an accepted message
 * is removed, a temporary failure is postponed, and a permanent one is buried. Start launches the
 * thread, Wake and Drain make it look again before its wait is over, and Stop joins it.
 */
#include "delivery/ChannelSender.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>

#include "delivery/Mime.h"
#include "delivery/Payloads.h"

namespace lp::host::delivery {
namespace {

using lp::settings::ChannelType;

constexpr int kRoundSize = 200;       // messages read from the outbox at once
constexpr int kDeadReported = 10;     // dead letters told on standard error, per channel

std::string HostName() {
  char name[256] = {};
  // One byte less than the array is offered, so a cut name still ends in a zero.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// Appends one JSON line and flushes it to the disk: the message counts as
// delivered only once it is there.
SendResult AppendLine(const std::string& path, const std::string& line) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return {Outcome::Temporary, path + ": " + std::strerror(errno)};
  const std::string text = line + "\n";
  // A short write or a failed fsync counts as a temporary failure, so the message stays in the
  // outbox for another try.
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  // The text is taken before close, which may overwrite errno.
  const std::string error = written ? "" : path + ": " + std::strerror(errno);
  close(fd);
  if (!written) return {Outcome::Temporary, error};
  return {Outcome::Accepted, "written"};
}

}  // namespace

// Wall-clock seconds since the epoch, the scale used for the outbox's due times, the flood windows
// and the pause.
double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool FloodControl::Admit(const std::string& recipient, double now) {
  if (limit <= 0) return true;
  State& s = states[recipient];
  // A window opens with its first admitted message and does not slide. With a limit of 3 and a
  // window of 60, messages at 0, 10 and 20 pass, one at 30 is held, and one at 60 opens a new
  // window.
  if (s.sent == 0 || now >= s.start + window) {
    s.start = now;
    s.sent = 0;
  }
  if (s.sent >= limit) return false;
  ++s.sent;
  return true;
}

double FloodControl::WindowEnd(const std::string& recipient) const {
  auto it = states.find(recipient);
  // A recipient not seen by this object has no open window, so messages already held for them in
  // the outbox can go into a digest at once.
  return it == states.end() ? 0 : it->second.start + window;
}

ChannelSender::ChannelSender(const lp::settings::DeliverySettings& settings_,
                             const lp::settings::ChannelSettings& channel_, Counters& counters_)
    : settings(settings_),
      channel(channel_),
      counters(counters_),
      // A file is a record, not a person: it takes every alert.
      flood(channel_.type == ChannelType::File ? 0 : settings_.floodMessages, settings_.floodWindowSeconds) {}

ChannelSender::~ChannelSender() { Stop(); }

void ChannelSender::Start() {
  // A second call while the thread exists does nothing; assigning to a joinable std::thread would
  // end the program.
  if (thread.joinable()) return;
  stopping = false;
  thread = std::thread([this] { Run(); });
}

void ChannelSender::Wake() {
  {
    // Set under the mutex and kept until the worker clears it, so a wake that comes during a round
    // is not lost.
    std::lock_guard<std::mutex> lock(mutex);
    woken = true;
  }
  wake.notify_one();
}

void ChannelSender::Drain() {
  draining = true;
  Wake();
}

void ChannelSender::Stop() {
  stopping = true;
  // Wake takes the mutex after `stopping` is set, so the worker either sees the flag before it
  // sleeps or gets the notification.
  Wake();
  if (thread.joinable()) thread.join();
}

void ChannelSender::Run() {
  while (!stopping) {
    double waitSeconds = 1;
    try {
      Outbox box(settings.outboxPath, true);
      // The transport is created once and outlives an exception, while the outbox is opened anew
      // on each pass of the outer loop.
      if (channel.type == ChannelType::Smtp && !smtp) smtp = std::make_unique<SmtpTransport>(channel, stopping);
      if (channel.type == ChannelType::Webhook && !http) http = std::make_unique<HttpTransport>(channel, stopping);
      while (!stopping) {
        Round(box);
        waitSeconds = NextWake(box, Now());
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait_for(lock, std::chrono::duration<double>(waitSeconds), [&] { return woken || stopping.load(); });
        woken = false;
      }
    } catch (const std::exception& e) {
      std::cerr << "logicprocessor: delivery over " << channel.name << ": " << e.what()
                << "; trying again in a second" << std::endl;
    }
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait_for(lock, std::chrono::duration<double>(waitSeconds), [&] { return stopping.load(); });
  }
}

double ChannelSender::NextWake(Outbox& box, double now) {
  // Even with nothing due, the outbox is looked at again after at most a minute.
  double next = now + 60;
  if (std::optional<double> due = box.NextDue(channel.name)) next = std::min(next, std::max(*due, pausedUntil));
  for (const std::string& r : box.HeldRecipients(channel.name)) {
    // Draining ignores the flood window but not the pause after a failure. If a window ends in 5
    // seconds and the pause in 20, the wait is 20.
    next = std::min(next, std::max(draining ? now : flood.WindowEnd(r), pausedUntil));
  }
  return std::clamp(next - now, 0.0, 60.0);
}

void ChannelSender::Round(Outbox& box) {
  double now = Now();
  if (now < pausedUntil) return;
  std::vector<int64_t> held;
  const std::vector<WaitingMessage> due = box.Due(channel.name, now, kRoundSize);
  for (const WaitingMessage& m : due) {
    // Deliver may have started a pause a moment ago. The messages not yet reached stay due in the
    // outbox for a later round.
    if (stopping || Now() < pausedUntil) break;
    if (flood.Admit(m.message.recipient, Now())) {
      Deliver(box, {m.id}, m.message.recipient, m.message.alert, m.attempts, false);
    } else {
      held.push_back(m.id);
    }
  }
  // Also reached after an early break, so messages already judged as too many are still put on
  // hold.
  box.Hold(held);
  counters.held += held.size();
  // Once every due message was judged, a digest holds all that its window held.
  if (due.size() < static_cast<size_t>(kRoundSize)) SendDigests(box, Now());
}

void ChannelSender::SendDigests(Outbox& box, double now) {
  for (const std::string& recipient : box.HeldRecipients(channel.name)) {
    if (stopping || now < pausedUntil) return;
    if (!draining && now < flood.WindowEnd(recipient)) continue;
    const Outbox::HeldSummary held = box.Held(channel.name, recipient, settings.digestListed);
    // Deliver builds the message id from the first entry and needs at least one.
    if (held.ids.empty()) continue;
    std::vector<DigestGroup> groups;
    for (const Outbox::HeldSummary::Group& g : held.groups) groups.push_back({g.rule, g.computer, g.count});
    std::vector<Alert> first;
    for (const WaitingMessage& m : held.first) {
      first.push_back(AlertFromJson(nlohmann::ordered_json::parse(m.message.alert, nullptr, false)));
    }
    const Alert digest = MakeDigest(groups, first, settings.floodWindowSeconds);
    // The digest goes out under all the held ids, so they are removed, postponed or buried
    // together. It does not pass through Admit.
    Deliver(box, held.ids, recipient, JsonText(AlertToJson(digest)), held.attempts, true);
  }
}

SendResult ChannelSender::Send(const std::string& recipient, const Alert& alert, const std::string& messageId) {
  switch (channel.type) {
    case ChannelType::Smtp: {
      EmailText email;
      email.from = channel.from;
      email.to = recipient;
      // An SMS through an e-mail gateway: the text is the message.
      email.subject = alert.type == "sms" ? "" : alert.subject;
      email.body = alert.body;
      email.html = alert.type == "email" && alert.html;
      email.messageId = messageId;
      email.eventId = alert.eventId;
      email.rule = alert.rule;
      // Run creates the transport that fits the channel type before the first round, so the
      // pointer is set here.
      return smtp->Send(recipient, BuildEmail(email));
    }
    case ChannelType::Webhook: return http->Post(WebhookBody(channel.format, alert, recipient));
    case ChannelType::File: return AppendLine(channel.path, JsonText(AlertToJson(alert)));
  }
  return {Outcome::Permanent, "unknown channel type"};
}

void ChannelSender::Deliver(Outbox& box, const std::vector<int64_t>& ids, const std::string& recipient,
                            const std::string& alertJson, int attempts, bool digest) {
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(alertJson, nullptr, false);
  // Text that does not parse would fail the same way on each try, so it goes straight to the dead
  // letters.
  if (parsed.is_discarded()) {
    counters.deadLetters += ids.size();
    box.Bury(ids, "the outbox entry does not read as an alert", Now());
    return;
  }
  static const std::string host = HostName();
  // Built from stored values, so a retried single message keeps its id, such as
  // "lp.17.abc.2026-12-18T20:15:00Z@host".
  const std::string messageId = std::string(digest ? "lp.digest." : "lp.") + std::to_string(ids.front()) + "." +
                                parsed.value("event_id", "") + "." + parsed.value("time", "") + "@" + host;
  const SendResult result = Send(recipient, AlertFromJson(parsed), messageId);
  const double now = Now();
  switch (result.outcome) {
    case Outcome::Accepted:
      // Counted first: whoever sees the outbox without the message sees it counted.
      if (digest) {
        ++counters.digests;
        counters.inDigests += ids.size();
      } else {
        ++counters.delivered;
      }
      box.Remove(ids);
      if (failuresInRow > 0) {
        std::cerr << "logicprocessor: delivery over " << channel.name << " works again" << std::endl;
      }
      failuresInRow = 0;
      pausedUntil = 0;
      return;
    case Outcome::Temporary: {
      ++failuresInRow;
      // The longer history counts, the message's or the channel's. With a first delay of 10 and a
      // longest of 300, steps 1, 2 and 3 wait 10, 20 and 40 seconds, and step 6 is cut from 320 to
      // 300.
      const int step = std::max(attempts + 1, failuresInRow);
      const double delay = std::min(settings.retryLongestSeconds,
                                    settings.retryFirstSeconds * std::pow(2.0, std::min(step - 1, 30)));
      counters.temporaryFailures += 1;
      box.Postpone(ids, now + delay, Printable(result.answer));
      // The pause covers the whole channel, so one failure spares the other messages a try of
      // their own.
      pausedUntil = now + delay;
      // Only the first failure of a streak is reported; the next accepted message resets the
      // count.
      if (failuresInRow == 1) {
        std::cerr << "logicprocessor: delivery over " << channel.name << " failed (" << Printable(result.answer)
                  << "); the messages wait in the outbox and are tried again" << std::endl;
      }
      return;
    }
    case Outcome::Permanent:
      // A refusal concerns this message alone, so it neither pauses the channel nor changes the
      // failure streak.
      counters.deadLetters += ids.size();
      box.Bury(ids, Printable(result.answer), now);
      // Later refusals are still counted and buried, but no longer printed.
      if (deadReported++ < kDeadReported) {
        std::cerr << "logicprocessor: " << channel.name << " refused a message"
                  << (recipient.empty() ? "" : " to " + recipient) << " for good (" << Printable(result.answer)
                  << "); kept in the dead letters (logicprocessor outbox list)" << std::endl;
      }
      return;
  }
}

}  // namespace lp::host::delivery
