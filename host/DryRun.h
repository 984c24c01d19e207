// Dry runs, for `explain`: the engine runs for real, but stores nothing,
// reports no counters and launches no command.
//
// The program defines the component factories CreateDbAccess,
// CreateRulesSettings, CreateMonitorDataManager and DestroyMonitorDataManager
// itself (it is linked with its symbols exported, so the engine's calls bind
// to these). Outside a dry run each forwards to the component's own factory;
// in a dry run they hand out an archive that stores nothing, a monitor that
// drops its reports, and rules settings whose rules never ask for a command.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "logicprocessor/RulesSettings.h"

namespace lp::host {

void SetDryRun(bool on);
bool IsDryRun();

// In a dry run, every rule archives the rows it fires on (whatever its own
// `archive` says), so that a row kept after the engine ran is exactly a row
// whose rule fired: `test` and `replay` tell a fired rule from a matched one
// whose threshold is not reached, and answer the rule's own archive flag.
// The rows a threshold holds back are discarded then, whatever `held` says.
void SetDryRunKeepsFiredRows(bool on);

// The firings whose alerts and command a rule's suppression held back in dry
// runs since the last call, by (computer, rule), as the engine reported them
// to the monitor; the count is reset. A suppressed firing keeps its row like
// any other, so `test` and `replay` take these from the rows' firings.
std::map<std::pair<std::u16string, std::u16string>, int64_t> TakeDryRunSuppressions();

// The settings component's own CreateRulesSettings, never wrapped.
IRulesSettings* CreateComponentRulesSettings();

}  // namespace lp::host
