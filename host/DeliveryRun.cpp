/*
 * Ties a delivery service to one run; Finish stores what Drain returns, and Status reads it, so
 * Status needs Finish to have run first.
 */
#include "DeliveryRun.h"

#include "logicprocessor/settings/Delivery.h"

namespace lp::host {

RunDelivery::RunDelivery() {
  lp::settings::DeliverySettings settings = lp::settings::GetDeliverySettings();
  // Read before the settings are moved into the service.
  drainSeconds = settings.drainSeconds;
  service = std::make_unique<delivery::DeliveryService>(std::move(settings));
  service->Start();
}

RunDelivery::~RunDelivery() { Finish(); }

void RunDelivery::Finish() {
  if (finished) return;
  finished = true;
  waiting = service->Drain(drainSeconds);
  service->Stop();
}

void RunDelivery::PrintSummary(std::ostream& out) { service->PrintSummary(out); }

int RunDelivery::Status() {
  const delivery::Counters& c = service->Counts();
  if (c.deadLetters > 0 || c.notQueued > 0) return 1;
  return waiting != 0 ? 3 : 0;
}

}  // namespace lp::host
