// The gate every command of a fired rule goes through: how many programs run
// at once and how many start each second, per rule and for all rules
// together, and a bounded queue for the launches that must wait.
//
// One gate serves the module (every processor, every thread). A launch that
// cannot start at once waits in the queue; a launch that finds the queue full
// (its rule's part or the whole) is refused: counted in its tally, logged
// (the first of a rule at once, then at most one line per rule every ten
// seconds with the number refused since). The gate learns that a program
// ended when it is polled, which batch processing does before and after
// every batch: only then does a waiting launch take the freed place. The
// gate starts no thread; the programs' timeouts are kept by the platform.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "alerts/Commands.h"
#include "platform/Launch.h"
#include "platform/Mutex.h"

namespace lp {

class CommandGate {
 public:
  using Clock = std::chrono::steady_clock;

  static CommandGate& Instance();

  CommandGate() = default;
  CommandGate(const CommandGate&) = delete;
  CommandGate& operator=(const CommandGate&) = delete;

  // Launches `command` now, queues it, or refuses it, as the limits say.
  // Reads the limits of all rules together from the general settings the
  // first time (again after Stop). Never raises.
  void Submit(PendingCommand&& command) noexcept;
  // Takes the answers of the watched programs (logging how each ended), then
  // starts what waits, as far as the limits allow. Never raises.
  void Poll() noexcept;
  // Refuses the waiting launches counted in `tally` (counted and logged):
  // for the end of the processor whose rules fired them. Never raises.
  void RefuseWaiting(const CommandTally* tally) noexcept;
  // Refuses every waiting launch (counted and logged) and stops watching the
  // running programs, which still end at their timeouts. For the module's
  // end. Never raises.
  void Stop() noexcept;

  struct Counts {
    size_t running = 0;
    size_t waiting = 0;
  };
  Counts GetCounts();

  // Sets the limits of all rules together and where standard error goes, in
  // place of the general settings' (tests).
  void Configure(const CommandLimits& total, bool captureErrors);

 private:
  // A launch rate: tokens that come back at `perSecond`, at most a second's worth.
  struct Bucket {
    double tokens = 0;
    Clock::time_point filled{};
    bool Has(int32_t perSecond, Clock::time_point now);
    void Take(int32_t perSecond);
  };
  struct RuleState {
    CommandLimits limits{0, 1, 0, 0};
    size_t running = 0;  // started or starting, not known to have ended
    size_t waiting = 0;
    Bucket rate;
    uint64_t refusedSinceLog = 0;
    Clock::time_point loggedAt{};
    bool everLogged = false;
  };
  struct Watched {
    platform::ProgramWatch watch;
    std::u16string rule;
    std::u16string line;
    int32_t timeoutSeconds = 0;
    std::shared_ptr<CommandTally> tally;
  };

  void ConfigureFromSettingsLocked();
  bool MayStartLocked(RuleState& rule, Clock::time_point now);
  void Refuse(RuleState& rule, const PendingCommand& command, const char16_t* why, Clock::time_point now);
  void TakeEndsLocked();
  // Refuses the waiting launches for which `refuse` holds, logging one line per rule.
  void RefuseWaitingLocked(const std::function<bool(const PendingCommand&)>& refuse);
  // Launches `command`, whose place is reserved, outside the lock.
  void Start(PendingCommand& command);
  void LaunchWaiting();

  platform::Mutex mutex_;  // guards everything below
  bool configured_ = false;
  CommandLimits total_{0, 64, 256, 50};
  bool captureErrors_ = true;
  size_t running_ = 0;
  size_t waiting_ = 0;
  Bucket rate_;
  std::map<std::u16string, RuleState> rules_;
  std::deque<PendingCommand> queue_;
  std::vector<Watched> watched_;
};

}  // namespace lp
