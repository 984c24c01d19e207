// Fake of the monitor data contract: CreateMonitorDataManager,
// DestroyMonitorDataManager and IMonitorDataManager.
//
// How tests drive it: TheWorld().monitorNull makes the factory answer null.
// Each manager gets a serial number (1, 2, ... since Reset, in
// TheWorld().monitorManagersMade) so reports can be told apart per processor;
// every SendSyslogTotals and SendMonitorData is kept with all its arguments in
// TheWorld().syslogTotals and TheWorld().monitorData. Calls are journaled as
// "CreateMonitorDataManager", "DestroyMonitorDataManager(1)",
// "IMonitorDataManager.SendSyslogTotals(PC1)",
// "IMonitorDataManager.SendMonitorData(Syslog,PC1)",
// "IMonitorDataManager.ReportsDone" (counted in TheWorld().reportsDone); each
// can be made to raise with FailOn. Live("IMonitorDataManager") counts managers not yet
// destroyed.
#pragma once

#include "fakes/FakeWorld.h"
#include "logicprocessor/MonitorData.h"

namespace lp::fakes {
// The serial number of a manager made by the fake factory.
int MonitorManagerId(IMonitorDataManager* manager);
}  // namespace lp::fakes
