/*
 * Decides whether each launch request starts now, waits or is refused, and keeps the counts behind
 * that decision. Submit and LaunchWaiting reserve a place and take the rate tokens under mutex_,
 * then release the lock and call Start, which locks again to record the result. A place stays
 * taken until Start finds nothing to watch, TakeEndsLocked sees the program end, or Stop drops its
 * watch. Methods ending in Locked, and Refuse, expect the caller to hold mutex_. The total counts
 * must change together with the per-rule ones.
 */
#include "alerts/CommandGate.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "log/Log.h"
#include "logicprocessor/RulesSettings.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/common/Released.h"

namespace lp {

namespace {

constexpr auto kRefusalReportInterval = std::chrono::seconds(10);

// Limits as the gate uses them: at least one running, no negative numbers.
CommandLimits Sane(CommandLimits limits) {
  limits.timeoutSeconds = std::max(limits.timeoutSeconds, 0);
  // With 0 nothing would ever start, and a negative limit would turn huge when cast to size_t for
  // the comparisons.
  limits.maxRunning = std::max(limits.maxRunning, 1);
  limits.queueLength = std::max(limits.queueLength, 0);
  limits.launchesPerSecond = std::max(limits.launchesPerSecond, 0);
  return limits;
}

void LogEnd(std::u16string_view line, int32_t timeoutSeconds, const platform::ProgramEnd& end) {
  if (end.lost) {
    LogFormat(kLogWarning, u"Command: %s ended without a report of how", line);
  } else if (end.timedOut) {
    LogFormat(kLogError, u"Command: %s ran longer than its timeout of %d s and was ended (%s %d)", line,
              timeoutSeconds, std::u16string_view(end.signalled ? u"signal" : u"exit status"), end.code);
  } else if (end.signalled) {
    LogFormat(kLogWarning, u"Command: %s ended by signal %d", line, end.code);
  } else {
    LogFormat(end.code == 0 ? kLogInformation : kLogWarning, u"Command: %s ended with exit status %d",
              line, end.code);
  }
  if (!end.errors.empty() || end.errorsDropped > 0) {
    LogFormat(kLogWarning, u"Command: %s wrote on standard error (%d bytes not kept): %s", line,
              static_cast<int64_t>(end.errorsDropped), std::u16string_view(text::ToUtf16(end.errors)));
  }
}

}  // namespace

CommandGate& CommandGate::Instance() {
  static CommandGate gate;
  return gate;
}

// Refills by the time passed since the last call, up to one second's worth, and tells whether a
// whole token is there, without taking it. At 50 per second an empty bucket holds 5 tokens after
// 0.1 s and 50 after a second or more. A rate of 0 means no limit.
bool CommandGate::Bucket::Has(int32_t perSecond, Clock::time_point now) {
  if (perSecond <= 0) return true;
  // A default time point marks a bucket not used yet; it starts full.
  if (filled == Clock::time_point{}) {
    tokens = perSecond;
  } else {
    const double seconds = std::chrono::duration<double>(now - filled).count();
    tokens = std::min<double>(perSecond, tokens + seconds * perSecond);
  }
  filled = now;
  return tokens >= 1;
}

void CommandGate::Bucket::Take(int32_t perSecond) {
  if (perSecond > 0) tokens -= 1;
}

void CommandGate::Configure(const CommandLimits& total, bool captureErrors) {
  std::lock_guard lock(mutex_);
  total_ = Sane(total);
  captureErrors_ = captureErrors;
  configured_ = true;
}

void CommandGate::ConfigureFromSettingsLocked() {
  // Set before the read, so that a failure or a null settings object is not tried again on every
  // Submit.
  configured_ = true;
  try {
    Released<IGeneralSettings> settings(CreateGeneralSettings());
    if (settings == nullptr) return;
    total_ = Sane(settings->GetCommandLimits());
    captureErrors_ = settings->IsCommandErrorOutputLogged();
  } catch (...) {
    LogMessage(kLogError, u"The limits of commands could not be read; the defaults apply");
  }
}

// The rate tests only refill, so a launch held back by the total rate costs its rule no token; the
// caller takes both tokens once it commits to starting.
bool CommandGate::MayStartLocked(RuleState& rule, Clock::time_point now) {
  return rule.running < static_cast<size_t>(rule.limits.maxRunning) &&
         running_ < static_cast<size_t>(total_.maxRunning) &&
         rule.rate.Has(rule.limits.launchesPerSecond, now) && rate_.Has(total_.launchesPerSecond, now);
}

void CommandGate::Refuse(RuleState& rule, const PendingCommand& command, const char16_t* why,
                         Clock::time_point now) {
  if (command.tally != nullptr) ++command.tally->refused;
  ++rule.refusedSinceLog;
  // Refusals at 0, 3 and 12 s give two lines: one at 0 s with the number 1, one at 12 s with the
  // number 2, because the refusal at 3 s was only counted.
  if (rule.everLogged && now - rule.loggedAt < kRefusalReportInterval) return;
  LogFormat(kLogError, u"Commands of rule %s refused (%s): %d since the last report; last: %s",
            std::u16string_view(command.rule), why, static_cast<int64_t>(rule.refusedSinceLog),
            std::u16string_view(command.line));
  rule.refusedSinceLog = 0;
  rule.loggedAt = now;
  rule.everLogged = true;
}

void CommandGate::Submit(PendingCommand&& command) noexcept {
  try {
    std::unique_lock lock(mutex_);
    if (!configured_) ConfigureFromSettingsLocked();
    TakeEndsLocked();
    RuleState& rule = rules_[command.rule];
    rule.limits = Sane(command.limits);
    const Clock::time_point now = Clock::now();
    // A rule with launches waiting does not start a newer one directly, even when a place is free;
    // the new one joins the queue behind them, which keeps the rule's order.
    if (rule.waiting == 0 && MayStartLocked(rule, now)) {
      ++rule.running;
      ++running_;
      rule.rate.Take(rule.limits.launchesPerSecond);
      rate_.Take(total_.launchesPerSecond);
      // Start locks mutex_ itself, so holding it here would deadlock. The place is already
      // reserved, so no other thread can take it meanwhile.
      lock.unlock();
      Start(command);
      return;
    }
    if (rule.waiting >= static_cast<size_t>(rule.limits.queueLength) ||
        waiting_ >= static_cast<size_t>(total_.queueLength)) {
      Refuse(rule, command, rule.waiting >= static_cast<size_t>(rule.limits.queueLength)
                                ? u"the rule's queue is full"
                                : u"the queue of all commands is full",
             now);
      return;
    }
    LogFormat(kLogInformation, u"Command: %s waits (%d of its rule running)",
              std::u16string_view(command.line), static_cast<int64_t>(rule.running));
    ++rule.waiting;
    ++waiting_;
    queue_.push_back(std::move(command));
    lock.unlock();
    // Places freed by the programs that ended go to the launches that waited.
    LaunchWaiting();
  } catch (...) {
    LogMessage(kLogError, u"Unexpected error when handing a command over");
  }
}

void CommandGate::Start(PendingCommand& command) {
  Watched watched;
  const platform::LaunchResult result = LaunchCommand(command, captureErrors_, watched.watch);
  std::lock_guard lock(mutex_);
  RuleState& rule = rules_[command.rule];
  if (result.started) {
    if (command.tally != nullptr) ++command.tally->launched;
  } else if (command.tally != nullptr) {
    ++command.tally->failed;
  }
  // A watched program keeps its place until its end is polled. A failed launch, or one with
  // nothing to watch, gives the place back below, since no later poll would.
  if (result.started && watched.watch.Active()) {
    watched.rule = command.rule;
    watched.line = std::move(command.line);
    watched.timeoutSeconds = command.limits.timeoutSeconds;
    watched.tally = command.tally;
    watched_.push_back(std::move(watched));
    return;
  }
  --rule.running;
  --running_;
}

void CommandGate::TakeEndsLocked() {
  for (size_t i = 0; i < watched_.size();) {
    platform::ProgramEnd end;
    Watched& w = watched_[i];
    if (!w.watch.Poll(end)) {
      ++i;
      continue;
    }
    LogEnd(w.line, w.timeoutSeconds, end);
    if (end.timedOut && w.tally != nullptr) ++w.tally->timedOut;
    RuleState& rule = rules_[w.rule];
    --rule.running;
    --running_;
    // The last entry fills the gap, and i stays put so that the moved entry is polled next. The
    // test avoids moving an entry onto itself.
    if (i + 1 != watched_.size()) w = std::move(watched_.back());
    watched_.pop_back();
  }
}

void CommandGate::LaunchWaiting() {
  // Each pass starts one launch, the oldest that may go, and reads the clock anew, so tokens that
  // came back during the previous launch count.
  for (;;) {
    PendingCommand command;
    {
      std::lock_guard lock(mutex_);
      const Clock::time_point now = Clock::now();
      auto next = queue_.begin();
      for (; next != queue_.end(); ++next) {
        RuleState& rule = rules_[next->rule];
        // A launch held back by its own rule is passed over, so that other rules behind it can go.
        // A full total ends the scan, as no later entry could start either.
        if (MayStartLocked(rule, now)) break;
        if (running_ >= static_cast<size_t>(total_.maxRunning)) return;
      }
      if (next == queue_.end()) return;
      RuleState& rule = rules_[next->rule];
      ++rule.running;
      ++running_;
      --rule.waiting;
      --waiting_;
      rule.rate.Take(rule.limits.launchesPerSecond);
      rate_.Take(total_.launchesPerSecond);
      command = std::move(*next);
      queue_.erase(next);
    }
    Start(command);
  }
}

void CommandGate::Poll() noexcept {
  try {
    {
      std::lock_guard lock(mutex_);
      if (watched_.empty() && queue_.empty()) return;
      TakeEndsLocked();
    }
    LaunchWaiting();
  } catch (...) {
    LogMessage(kLogError, u"Unexpected error when polling commands");
  }
}

void CommandGate::RefuseWaitingLocked(const std::function<bool(const PendingCommand&)>& refuse) {
  std::map<std::u16string, uint64_t> dropped;
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (!refuse(*it)) {
      ++it;
      continue;
    }
    if (it->tally != nullptr) ++it->tally->refused;
    ++dropped[it->rule];
    --rules_[it->rule].waiting;
    --waiting_;
    it = queue_.erase(it);
  }
  for (const auto& [rule, count] : dropped) {
    LogFormat(kLogError, u"Commands of rule %s refused (the engine stopped): %d never launched",
              std::u16string_view(rule), static_cast<int64_t>(count));
  }
}

void CommandGate::RefuseWaiting(const CommandTally* tally) noexcept {
  try {
    std::lock_guard lock(mutex_);
    RefuseWaitingLocked([tally](const PendingCommand& c) { return c.tally.get() == tally; });
  } catch (...) {
    LogMessage(kLogError, u"Unexpected error when refusing commands");
  }
}

void CommandGate::Stop() noexcept {
  try {
    std::lock_guard lock(mutex_);
    TakeEndsLocked();
    RefuseWaitingLocked([](const PendingCommand&) { return true; });
    // Launches being started on other threads keep their places until they
    // are known to have started or failed.
    for (const Watched& w : watched_) {
      // These programs will not be polled again, so their places are returned here; otherwise they
      // would count as running for good.
      --rules_[w.rule].running;
      --running_;
    }
    watched_.clear();
    configured_ = false;
  } catch (...) {
    LogMessage(kLogError, u"Unexpected error when stopping commands");
  }
}

CommandGate::Counts CommandGate::GetCounts() {
  std::lock_guard lock(mutex_);
  return Counts{running_, waiting_};
}

}  // namespace lp
