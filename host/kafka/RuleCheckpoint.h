// The rule state of the computers of each partition, checkpointed beside
// the archive after each stored batch and restored when the partition is
// assigned, so that a rule that had counted 4 of 5 failures of a computer
// fires on the 5th at whichever instance reads it (docs/scale-out.md).
//
// After a batch of a partition is stored, Save writes the state of every
// computer its batches named since the last Save (one row per computer and
// rule); Restore hands what was saved from a partition to the engine. A
// checkpoint that cannot be written is said and counted: the rows are
// stored all the same, and a later Save of the same computers catches up.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "Engine.h"
#include "logicprocessor/archive/RuleStates.h"
#include "logicprocessor/rowset/Rowset.h"

namespace lp::host {

class RuleCheckpoint {
 public:
  // Raises as RuleStateStore::Open does.
  RuleCheckpoint(const std::string& archiveUrl, Engine& engine);

  // The computers of a batch of `input` once the engine judged it
  // (SOURCE_COMPUTER then holds the resolved name).
  void Saw(const std::string& input, lp::rowset::Rowset& rows);
  void Save(const std::string& input);
  // The computers whose state was restored. Raises std::runtime_error when
  // the archive cannot be read.
  size_t Restore(const std::string& input);
  // Forgets what `input` named (the partition went to another member).
  void Forget(const std::string& input) { touched.erase(input); }

  uint64_t Saved() const { return saved; }
  uint64_t Failures() const { return failures; }

 private:
  Engine& engine;
  std::unique_ptr<lp::archive::RuleStateStore> store;
  std::map<std::string, std::set<std::u16string>> touched;  // by input
  uint64_t saved = 0;     // rows written
  uint64_t failures = 0;  // checkpoints not written
};

}  // namespace lp::host
