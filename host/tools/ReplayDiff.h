// What a rule change does to the same logs: the rows of two runs (the old
// configuration, then the new one) side by side, row by row, and what
// differs: rows whose matching rule changes (with a few examples each),
// alerts and commands gained and lost per rule and computer.
//
// The runs are dry runs whose fired rows are kept (DryRun.h), with alert
// templates whose body is "%RULE_NAME%<tab>%SOURCE_COMPUTER%" (kReplayBody),
// so that every alert names the rule and computer it came from. Rows are
// matched by their order within each kind (syslog, W3C); a digest of each
// row's message makes sure both runs read the same rows.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "logicprocessor/rowset/Rowset.h"

namespace lp::tools {

inline constexpr const char16_t* kReplayBody = u"%RULE_NAME%\t%SOURCE_COMPUTER%";

// What a fired rule launches: its command, when it has one.
struct FiredCommand {
  bool runs = false;
  std::string command;
};
// The command of rule `rule` of `computer` for rows of kind `w3c` or syslog, in the run under way.
using CommandLookup = std::function<FiredCommand(const std::u16string& computer, bool w3c, const std::string& rule)>;

class ReplayDiff {
 public:
  explicit ReplayDiff(size_t examples) : examples(examples) {}

  // The second run starts: batches from now on are compared with the first.
  void StartNewRun();

  // One batch of the run under way, after the engine marked it. `suppressed`:
  // the firings of the batch whose command a rule's suppression held back,
  // by (computer, rule).
  void AddBatch(lp::rowset::Rowset& rows, std::string_view alertXml, const CommandLookup& commands,
                const std::map<std::pair<std::u16string, std::u16string>, int64_t>& suppressed = {});

  // Whether both runs read the same rows (same count and messages of each kind).
  bool SameRows() const;

  // Rows of the first run.
  uint64_t Rows() const { return oldMarks[0].size() + oldMarks[1].size(); }

  void WriteText(std::ostream& out, const std::string& oldName, const std::string& newName) const;
  void WriteJson(std::ostream& out, const std::string& oldName, const std::string& newName) const;

 private:
  struct Mark {
    uint32_t rule;  // interned name; 0: none
    uint32_t digest;
  };
  struct Change {
    uint64_t count = 0;
    std::vector<std::string> examples;
  };
  using Key = std::tuple<std::string, std::string, std::string>;  // rule, computer, alert type or command

  uint32_t Intern(std::u16string_view name);

  size_t examples;
  int run = 0;
  std::vector<std::string> names{""};  // UTF-8, by id
  std::map<std::u16string, uint32_t, std::less<>> ids;
  std::vector<Mark> oldMarks[2];  // syslog, W3C
  uint64_t newRows[2] = {0, 0};
  bool mismatch = false;
  std::map<std::pair<uint32_t, uint32_t>, Change> changes;  // (old rule, new rule)
  std::map<Key, uint64_t> alerts[2];    // by run
  std::map<Key, uint64_t> commands[2];  // by run
};

}  // namespace lp::tools
