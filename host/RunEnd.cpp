/*
 * Merges a run's outcomes into one exit status and handles unwritten alerts.
 */
#include "RunEnd.h"

#include <cstdlib>
#include <iostream>

#include "Commands.h"

namespace lp::host {

void PrintAlertBatchesDropped(uint64_t dropped, std::ostream& out) {
  if (dropped > 0) out << "alert batches not written (the alert output did not take them): " << dropped << "\n";
}

int RunStatus(int status, const Stats& stats, int deliveryStatus) {
  // Everything is kept, but not everything is in the archive yet.
  if (status == 0 && stats.rowsWaitingInSpool != 0) status = kExitRowsInSpool;
  // Delivery status 1 outranks waiting rows; a 130 passed in stays 130.
  if (deliveryStatus == 1 && status == kExitRowsInSpool) status = 1;
  if (status == 0) status = deliveryStatus;
  return status;
}

int EndRun(int status, bool alertsWritten) {
  if (!alertsWritten) {
    std::cerr.flush();
    // Skips destructors and stdio flushing, which a stalled alert output could block.
    std::_Exit(status);
  }
  return status;
}

}  // namespace lp::host
