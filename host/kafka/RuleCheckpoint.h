// The rule state of the computers of each partition, stored with each of its
// batches and restored when the partition is assigned, so that a rule that
// had counted 4 of 5 failures of a computer fires on the 5th at whichever
// instance reads it next (docs/scale-out.md).
//
// While a batch of a partition is stored, the archive asks Source (in the
// batch's own transaction) for the state of every computer the batch names,
// one row per computer and rule; Restore hands what was stored from a
// partition to the engine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Engine.h"
#include "logicprocessor/LogicProcessor.h"
#include "logicprocessor/archive/RuleStates.h"

namespace lp::host {

class RuleCheckpoint {
 public:
  // Raises as RuleStateStore::Open does.
  RuleCheckpoint(const std::string& archiveUrl, Engine& engine);
  ~RuleCheckpoint();
  RuleCheckpoint(const RuleCheckpoint&) = delete;
  RuleCheckpoint& operator=(const RuleCheckpoint&) = delete;

  // The batches stored from now on on this thread come from `input` (null:
  // from no partition: no state is stored with them).
  void ReadingFrom(const std::string* input) { current = input; }
  // The engine's processors were made again (a reload): asks for the new one.
  void ProcessorsChanged();
  // The computers whose state was restored. Raises std::runtime_error when
  // the archive cannot be read.
  size_t Restore(const std::string& input);

  uint64_t Saved() const { return saved; }

 private:
  std::vector<lp::archive::RuleStateRow> StateOf(EventRowset& rows);

  Engine& engine;
  std::unique_ptr<lp::archive::RuleStateStore> store;
  ILogicProcessor* processor = nullptr;  // asked outside the archive's locks
  int32_t processorId = -1;
  const std::string* current = nullptr;
  lp::archive::RuleStateSource source;
  uint64_t saved = 0;  // rows handed to the archive
};

}  // namespace lp::host
