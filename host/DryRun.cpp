#include "DryRun.h"

#include <dlfcn.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <stdexcept>
#include <vector>

#include "logicprocessor/Database.h"
#include "logicprocessor/Export.h"
#include "logicprocessor/MonitorData.h"

namespace lp::host {
namespace {

std::atomic<bool> dryRun{false};
// Unlike `dryRun`, this is read at each GetArchive and KeepsHeldRows call, so a change also
// affects rule wrappers already handed out.
std::atomic<bool> keepFiredRows{false};

template <typename Function>
Function Next(const char* name) {
  // RTLD_NEXT searches the libraries loaded after this one. An ordinary lookup could find the
  // factory defined here, which would then call itself. The result is null when no later library
  // has the name.
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

class NullRecordset final : public ArchiveRecordset {
 public:
  int32_t StoreRows(EventRowset* rowset) override {
    int32_t kept = 0;
    const int32_t count = rowset->GetRowCount();
    // Reports the rows a real store would have kept: 10 rows with 3 discarded return 7.
    for (int32_t i = 0; i < count; ++i) kept += rowset->IsRowDiscarded(i) ? 0 : 1;
    return kept;
  }
  void Release() override { delete this; }
};

class NullDbAccess final : public IDBAccess {
 public:
  int32_t Connect() override { return 0; }
  void Disconnect() override {}
  bool IsConnected() override { return true; }
  ArchiveRecordset* OpenRecordset(const char16_t*) override { return new NullRecordset; }
  void Release() override { delete this; }
};

struct Suppressions {
  std::mutex mutex;  // guards byRule
  std::map<std::pair<std::u16string, std::u16string>, int64_t> byRule;
};

Suppressions& TheSuppressions() {
  // One map serves every NullMonitor and outlives them, so the counts can still be taken after the
  // engine has deleted its monitor.
  static Suppressions suppressions;
  return suppressions;
}

class NullMonitor final : public IMonitorDataManager {
 public:
  int32_t SendRuleCounters(const char16_t*, const char16_t* computer, const char16_t* rule, int32_t suppressed,
                           int32_t) override {
    // The null tests must come before the key is built, because a u16string cannot be made from a
    // null pointer.
    if (suppressed <= 0 || computer == nullptr || rule == nullptr) return 0;
    Suppressions& s = TheSuppressions();
    std::lock_guard lock(s.mutex);
    // A new key starts at 0, so reports of 3 and then 4 for one computer and rule add up to 7.
    s.byRule[{computer, rule}] += suppressed;
    return 0;
  }
  int32_t SendSyslogTotals(int32_t, const char16_t*, int32_t, int32_t) override { return 0; }
  int32_t SendMonitorData(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                          const char16_t*, const char16_t*, int32_t, int32_t, EventTimestamp, int32_t,
                          int32_t) override {
    return 0;
  }
};

// The actions of a rule with the command switched off.
class NoCommandActions final : public RuleActions {
 public:
  explicit NoCommandActions(RuleActions* inner) : inner(inner) {}
  // With fired rows kept, a rule's archive action counts as on even where the configuration has it
  // off, so its fired rows are not lost from the result.
  bool GetArchive() override { return keepFiredRows || inner->GetArchive(); }
  bool GetEmailAlert() override { return inner->GetEmailAlert(); }
  RecipientList* GetEmailUsers() override { return inner->GetEmailUsers(); }
  RecipientList* GetEmailGroups() override { return inner->GetEmailGroups(); }
  bool GetNetworkAlert() override { return inner->GetNetworkAlert(); }
  RecipientList* GetNetworkUsers() override { return inner->GetNetworkUsers(); }
  RecipientList* GetNetworkGroups() override { return inner->GetNetworkGroups(); }
  bool GetSmsAlert() override { return inner->GetSmsAlert(); }
  RecipientList* GetSmsUsers() override { return inner->GetSmsUsers(); }
  RecipientList* GetSmsGroups() override { return inner->GetSmsGroups(); }
  // This answer alone switches the command off; the command line and limits are still forwarded as
  // configured.
  bool GetRunCommand() override { return false; }
  const char16_t* GetCommandLine() override { return inner->GetCommandLine(); }
  CommandLimits GetCommandLimits() override { return inner->GetCommandLimits(); }

 private:
  RuleActions* inner;
};

class NoCommandRule final : public RuleDefinition {
 public:
  explicit NoCommandRule(RuleDefinition* inner) : inner(inner) {}
  const char16_t* GetName() override { return inner->GetName(); }
  int32_t GetAlertLevel() override { return inner->GetAlertLevel(); }
  int32_t HasActions() override { return inner->HasActions(); }
  bool IsThresholdEnabled() override { return inner->IsThresholdEnabled(); }
  int32_t GetThresholdCount() override { return inner->GetThresholdCount(); }
  int32_t GetThresholdInterval() override { return inner->GetThresholdInterval(); }
  int32_t GetNotMode() override { return inner->GetNotMode(); }
  IFilterDefinition* GetFilterDefinition() override { return inner->GetFilterDefinition(); }
  int32_t GetThresholdCounting() override { return inner->GetThresholdCounting(); }
  // Held rows are discarded when fired rows are kept, so that a kept row is
  // exactly a fired one.
  bool KeepsHeldRows() override { return !keepFiredRows && inner->KeepsHeldRows(); }
  const char16_t* GetThresholdKeyFields() override { return inner->GetThresholdKeyFields(); }
  int32_t GetThresholdMaxKeys() override { return inner->GetThresholdMaxKeys(); }
  int32_t GetSuppressMaxKeys() override { return inner->GetSuppressMaxKeys(); }
  int32_t GetSuppressInterval() override { return inner->GetSuppressInterval(); }
  const char16_t* GetSuppressKeyFields() override { return inner->GetSuppressKeyFields(); }
  RuleActions* GetActions() override {
    RuleActions* real = inner->GetActions();
    if (real == nullptr) return nullptr;
    // Made once and owned by this rule, so the pointer returned stays valid until the rule wrapper
    // is destroyed.
    if (!actions) actions = std::make_unique<NoCommandActions>(real);
    return actions.get();
  }

 private:
  RuleDefinition* inner;
  std::unique_ptr<NoCommandActions> actions;
};

class NoCommandList final : public RuleList {
 public:
  explicit NoCommandList(RuleList* inner) : inner(inner), rules(inner->GetCount()) {}
  // Ends both lists: the real one is released, then this one goes with its rule wrappers. Pointers
  // obtained from GetRule must not be used afterwards.
  void Release() override {
    inner->Release();
    delete this;
  }
  uint32_t GetCount() override { return inner->GetCount(); }
  RuleDefinition* GetRule(uint32_t index) override {
    RuleDefinition* real = inner->GetRule(index);  // raises for an index out of range
    // Growing the vector moves only the unique_ptrs, not the wrappers they own, so rule pointers
    // returned earlier stay valid.
    if (index >= rules.size()) rules.resize(index + 1);
    if (!rules[index]) rules[index] = std::make_unique<NoCommandRule>(real);
    return rules[index].get();
  }

 private:
  RuleList* inner;
  std::vector<std::unique_ptr<NoCommandRule>> rules;
};

class NoCommandSettings final : public IRulesSettings {
 public:
  explicit NoCommandSettings(IRulesSettings* inner) : inner(inner) {}
  void Release() override {
    inner->Release();
    delete this;
  }
  RuleList* GetRules(const char16_t* computer, int32_t kind) override {
    RuleList* real = inner->GetRules(computer, kind);
    if (real == nullptr) return nullptr;
    try {
      return new NoCommandList(real);
    } catch (...) {
      // Until the wrapper exists nothing else owns the real list, so a failed allocation has to
      // release it here.
      real->Release();
      throw;
    }
  }
  bool GetArchiveAll(const char16_t* c, int32_t k) override { return inner->GetArchiveAll(c, k); }
  const char16_t* ResolveComputerName(const char16_t* s) override { return inner->ResolveComputerName(s); }
  bool IsComputerEnabled(const char16_t* c) override { return inner->IsComputerEnabled(c); }
  bool IsAccepted(const char16_t* c, int32_t k) override { return inner->IsAccepted(c, k); }
  const char16_t* GetNotString(const char16_t* c) override { return inner->GetNotString(c); }
  ExtractorList* GetExtractors(const char16_t* c, int32_t k) override { return inner->GetExtractors(c, k); }

 private:
  IRulesSettings* inner;
};

}  // namespace

void SetDryRun(bool on) { dryRun = on; }

bool IsDryRun() { return dryRun; }

void SetDryRunKeepsFiredRows(bool on) { keepFiredRows = on; }

// Hands over the counts and leaves the map empty under the same lock, so no report is lost or
// returned twice; a second call gives only what came since.
std::map<std::pair<std::u16string, std::u16string>, int64_t> TakeDryRunSuppressions() {
  Suppressions& s = TheSuppressions();
  std::lock_guard lock(s.mutex);
  return std::exchange(s.byRule, {});
}

// Gives the component's own settings even in a dry run, without the wrapper that switches commands
// off. It raises when the component is missing, whereas the archive and monitor factories return
// null.
IRulesSettings* CreateComponentRulesSettings() {
  static auto real = Next<IRulesSettings* (*)()>("CreateRulesSettings");
  if (real == nullptr) throw std::runtime_error("the settings component is not loaded");
  return real();
}

}  // namespace lp::host

extern "C" {

LP_COMPONENT_API IDBAccess* CreateDbAccess() {
  if (lp::host::dryRun) return new lp::host::NullDbAccess;
  // The static is set on the first call that gets here, so the lookup is done once; a dry run
  // returns before it.
  static auto real = lp::host::Next<IDBAccess* (*)()>("CreateDbAccess");
  return real != nullptr ? real() : nullptr;
}

LP_COMPONENT_API IRulesSettings* CreateRulesSettings() {
  IRulesSettings* real = lp::host::CreateComponentRulesSettings();
  if (!lp::host::dryRun || real == nullptr) return real;
  try {
    return new lp::host::NoCommandSettings(real);
  } catch (...) {
    real->Release();
    throw;
  }
}

LP_COMPONENT_API IMonitorDataManager* CreateMonitorDataManager() {
  if (lp::host::dryRun) return new lp::host::NullMonitor;
  static auto real = lp::host::Next<IMonitorDataManager* (*)()>("CreateMonitorDataManager");
  return real != nullptr ? real() : nullptr;
}

LP_COMPONENT_API void DestroyMonitorDataManager(IMonitorDataManager* manager) {
  if (manager == nullptr) return;
  // The object's type decides, not the flag, so a NullMonitor is deleted here even if the dry run
  // was switched off after it was made, and a real manager goes back to the component that created
  // it.
  if (auto* mine = dynamic_cast<lp::host::NullMonitor*>(manager)) {
    delete mine;
    return;
  }
  static auto real = lp::host::Next<void (*)(IMonitorDataManager*)>("DestroyMonitorDataManager");
  if (real != nullptr) real(manager);
}
}
