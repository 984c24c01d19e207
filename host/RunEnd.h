// How `process` and `listen` end: the exit status from what the run did, and
// the end of the program when the alert writer is stuck.
#pragma once

#include <cstdint>
#include <ostream>

#include "Summary.h"

namespace lp::host {

// The line that says how many alert batches the alert output did not take
// (none when every batch was written).
void PrintAlertBatchesDropped(uint64_t dropped, std::ostream& out);

// The exit status of a run: `status` (0 when every row was handled), then
// kExitRowsInSpool when rows wait in the spool, then what delivery left
// (`deliveryStatus`: 1 for alerts refused for good, which also outranks rows
// in the spool, 3 for alerts still waiting in the outbox).
int RunStatus(int status, const Stats& stats, int deliveryStatus);

// `status`, when the alerts were written; else the program ends with it at
// once: the alert writer is still blocked in a write, and closing its file
// would wait too.
int EndRun(int status, bool alertsWritten);

}  // namespace lp::host
