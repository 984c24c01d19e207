// The inputs `run` reads beside its syslog sockets: the files it follows and
// the journal, made from the configuration; and how far each was stored,
// saved once every message read before is in the archive.
#pragma once

#include <memory>
#include <vector>

#include "inputs/FileFollower.h"
#include "inputs/JournalReader.h"
#include "logicprocessor/settings/Service.h"
#include "pipeline/MessageQueue.h"
#include "service/Metrics.h"

namespace lp::host {

class ServiceInputs {
 public:
  // The state files go where the configuration says, else into the log directory.
  explicit ServiceInputs(const lp::settings::ServiceSettings& service);

  // The inputs made, for listen's loop to start and stop (owned here).
  std::vector<Input*> All();

  // On the engine's thread, about once a second: publishes how far behind
  // each file is, and saves positions and cursor when `allStored` and the
  // queue is empty.
  void Tick(MessageQueue& queue, bool allStored, Metrics& metrics);

 private:
  std::unique_ptr<FileFollower> follower;
  std::unique_ptr<JournalReader> journal;
};

}  // namespace lp::host
