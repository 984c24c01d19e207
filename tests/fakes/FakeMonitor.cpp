/*
 * Replaces the monitor data service with managers that copy each report into the World. The
 * factory numbers the managers, and totals, monitor data and rule counters carry that number, so a
 * test can tell which manager sent them. A reporting method journals the call, lets the fault plan
 * raise, and only then takes the lock and keeps the report; a failed report is therefore journaled
 * but not kept. Managers have no Release and end through DestroyMonitorDataManager.
 */
#include "fakes/FakeMonitor.h"

#include <string>

namespace lp::fakes {
namespace {

class FakeMonitorDataManager final : public IMonitorDataManager {
 public:
  explicit FakeMonitorDataManager(int id) : id_(id) { TheWorld().Made("IMonitorDataManager"); }
  // The live count drops here and not in a Release, so it follows the deletion itself. With
  // copying deleted, each Ended matches one Made.
  ~FakeMonitorDataManager() { TheWorld().Ended("IMonitorDataManager"); }
  FakeMonitorDataManager(const FakeMonitorDataManager&) = delete;
  FakeMonitorDataManager& operator=(const FakeMonitorDataManager&) = delete;

  int32_t SendSyslogTotals(int32_t archived, const char16_t* computer, int32_t received,
                           int32_t discarded) override {
    World& world = TheWorld();
    // Copied first because the name is needed twice: for the journal line, then moved into the
    // record.
    std::u16string name = computer == nullptr ? u"" : computer;
    world.Record("IMonitorDataManager.SendSyslogTotals(" + Utf8(name) + ")");
    world.faults.Hit("IMonitorDataManager.SendSyslogTotals");
    std::lock_guard lock(world.mutex);
    world.syslogTotals.push_back(SyslogTotalsCall{id_, archived, std::move(name), received, discarded});
    return 0;
  }

  // The level counts do not come in plain order: 4, 3, 2, 1, other, then 5. All are int32_t, so a
  // swapped pair would still compile; the record is filled by name to keep them apart.
  int32_t SendMonitorData(int32_t rows, int32_t archivedLevel4, int32_t archivedLevel3,
                          int32_t archivedLevel2, int32_t archivedLevel1,
                          int32_t archivedOtherLevel, int32_t archivedLevel5, const char16_t* kind,
                          const char16_t* computer, int32_t reserved1, int32_t reserved2,
                          EventTimestamp timestamp, int32_t reserved3, int32_t version) override {
    World& world = TheWorld();
    MonitorDataCall call;
    call.managerId = id_;
    call.rows = rows;
    call.archivedLevel4 = archivedLevel4;
    call.archivedLevel3 = archivedLevel3;
    call.archivedLevel2 = archivedLevel2;
    call.archivedLevel1 = archivedLevel1;
    call.archivedOtherLevel = archivedOtherLevel;
    call.archivedLevel5 = archivedLevel5;
    call.kind = kind == nullptr ? u"" : kind;
    call.computer = computer == nullptr ? u"" : computer;
    call.reserved1 = reserved1;
    call.reserved2 = reserved2;
    call.timestamp = timestamp;
    call.reserved3 = reserved3;
    call.version = version;
    // Built from the copies in call, where null texts are already empty, and before call is moved
    // into the World.
    world.Record("IMonitorDataManager.SendMonitorData(" + Utf8(call.kind) + "," +
                 Utf8(call.computer) + ")");
    world.faults.Hit("IMonitorDataManager.SendMonitorData");
    std::lock_guard lock(world.mutex);
    world.monitorData.push_back(std::move(call));
    return 0;
  }

  int32_t ReportsDone() override {
    World& world = TheWorld();
    world.Record("IMonitorDataManager.ReportsDone");
    world.faults.Hit("IMonitorDataManager.ReportsDone");
    std::lock_guard lock(world.mutex);
    // One count for all managers; unlike the other reports it keeps no manager number.
    ++world.reportsDone;
    return 0;
  }

  int32_t SendRuleCounters(const char16_t* kind, const char16_t* computer, const char16_t* rule,
                           int32_t suppressed, int32_t keysDropped) override {
    World& world = TheWorld();
    // The journal line carries the three texts only; the two counters are found in ruleCounters.
    world.Record("IMonitorDataManager.SendRuleCounters(" + Utf8(kind) + "," + Utf8(computer) + "," + Utf8(rule) +
                 ")");
    world.faults.Hit("IMonitorDataManager.SendRuleCounters");
    std::lock_guard lock(world.mutex);
    world.ruleCounters.push_back(RuleCountersCall{id_, kind, computer, rule, suppressed, keysDropped});
    return 0;
  }

  int id() const { return id_; }

 private:
  int id_;
};

}  // namespace

int MonitorManagerId(IMonitorDataManager* manager) {
  // A null pointer or another implementation fails the cast and gives 0, which no manager from the
  // factory has when numbering starts at 1.
  auto* fake = dynamic_cast<FakeMonitorDataManager*>(manager);
  return fake == nullptr ? 0 : fake->id();
}

}  // namespace lp::fakes

extern "C" IMonitorDataManager* CreateMonitorDataManager() {
  using namespace lp::fakes;
  World& world = TheWorld();
  world.Record("CreateMonitorDataManager");
  world.faults.Hit("CreateMonitorDataManager");
  std::lock_guard lock(world.mutex);
  // Checked before the number is taken, so a null answer uses none up: a manager, a null and
  // another manager give 1, null, 2.
  if (world.monitorNull) {
    return nullptr;
  }
  return new FakeMonitorDataManager(++world.monitorManagersMade);
}

// The manager must come from CreateMonitorDataManager, since the cast before the delete is not
// checked. Null is accepted: it is journaled as number 0 and nothing is deleted.
extern "C" void DestroyMonitorDataManager(IMonitorDataManager* manager) {
  using namespace lp::fakes;
  World& world = TheWorld();
  // The number is read from the object, so this has to come before the delete.
  world.Record("DestroyMonitorDataManager(" + std::to_string(MonitorManagerId(manager)) + ")");
  // Freed before a planned failure is raised, so a failing call leaks nothing.
  delete static_cast<FakeMonitorDataManager*>(manager);
  world.faults.Hit("DestroyMonitorDataManager");
}
