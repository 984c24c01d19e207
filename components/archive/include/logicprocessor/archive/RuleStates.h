// The rule state of computers, kept beside the archive's rows so that the
// instance that takes over an input (a Kafka partition) goes on with the
// thresholds and suppression windows of its computers: one row per computer
// and rule, in RULE_STATE (SQLite) or lp_rule_state (PostgreSQL), with the
// input it was read from last.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "logicprocessor/EventRowset.h"
#include "logicprocessor/Export.h"

namespace lp::archive {

struct RuleStateRow {
  std::string computer;
  std::string rule;
  std::string input;  // e.g. "kafka:logs/3"
  std::string state;  // the engine's text form (UTF-8)
};

// A host that checkpoints rule state sets, on the thread that hands batches
// to the engine, a source the archive asks each time it stores a batch from
// that thread, with the batch's rows as the engine left them: the rows it
// returns are stored in the batch's own transaction, beside its input mark,
// so rows, position and state are stored together or not at all (a batch the
// spool takes carries its position, not the state). Null: none. `source` must stay
// valid until it is set again; it runs on that thread inside the store (other
// threads may store at the same time) and must not call into the engine's registry.
using RuleStateSource = std::function<std::vector<RuleStateRow>(EventRowset& rows)>;
LP_COMPONENT_API void SetRuleStateSource(const RuleStateSource* source);

class LP_COMPONENT_API RuleStateStore {
 public:
  // A store on a connection of its own to the database `url` names, the
  // table made when missing. Raises std::runtime_error when it cannot be
  // reached, std::invalid_argument for a URL that is neither SQLite nor
  // PostgreSQL.
  static std::unique_ptr<RuleStateStore> Open(const std::string& url);
  virtual ~RuleStateStore() = default;
  RuleStateStore(const RuleStateStore&) = delete;
  RuleStateStore& operator=(const RuleStateStore&) = delete;

  // Every row last stored from `input`. Raises std::runtime_error.
  virtual std::vector<RuleStateRow> Load(const std::string& input) = 0;

 protected:
  RuleStateStore() = default;
};

}  // namespace lp::archive
