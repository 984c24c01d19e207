// The per-rule state of a computer evaluator: the rule, its filter, its
// actions copied once, and its threshold.
#pragma once

#include <cstdint>
#include <string>

#include "alerts/Commands.h"
#include "logicprocessor/Filter.h"
#include "logicprocessor/RulesSettings.h"
#include "matching/ThresholdList.h"

namespace lp {

class RuleEvaluator {
 public:
  RuleEvaluator() = default;
  RuleEvaluator(const RuleEvaluator&) = delete;
  RuleEvaluator& operator=(const RuleEvaluator&) = delete;
  // Releases the filter made for the rule.
  ~RuleEvaluator();

  // Sets the rule, makes its filter and copies its actions. Raises what the
  // settings or the filter library raise.
  void Fill(RuleDefinition* definition);

  std::u16string GetEmailUsers() const { return emailUsers; }
  std::u16string GetEmailGroups() const { return emailGroups; }
  std::u16string GetSmsUsers() const { return smsUsers; }
  std::u16string GetSmsGroups() const { return smsGroups; }
  std::u16string GetNetworkUsers() const { return networkUsers; }
  std::u16string GetNetworkGroups() const { return networkGroups; }
  std::u16string GetCommandLine() const { return commandLine; }

  IFilter* filter = nullptr;       // owned: released at destruction
  RuleDefinition* rule = nullptr;  // borrowed from the computer evaluator's RuleList
  bool archiveEvent = false;
  bool emailAlert = false;
  bool smsAlert = false;
  bool networkAlert = false;
  bool runCommand = false;
  ThresholdList thresholdTimes;
  int64_t windowStart = 0;
  bool sendAlerts = false;
  std::u16string emailUsers;
  std::u16string emailGroups;
  std::u16string smsUsers;
  std::u16string smsGroups;
  std::u16string networkUsers;
  std::u16string networkGroups;
  std::u16string commandLine;
  CommandLine command;  // commandLine split once, when runCommand is set
  CommandLimits commandLimits{0, 1, 0, 0};
};

}  // namespace lp
