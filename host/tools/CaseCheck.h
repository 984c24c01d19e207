// What the engine made of one case's lines, and how it compares with what the
// case expects (CasesFile.h).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "CasesFile.h"

namespace lp::tools {

struct Alert {
  std::string type;  // email, sms, network
  std::string text;  // every text of the element: subject, body, users, groups
  std::string body;  // the body alone
};

struct CaseOutcome {
  std::vector<std::string> rules;  // RULE_NAME of each row ("" when no rule matched)
  bool fired = false;              // the last row fired its rule
  int level = 0;                   // PC_ALERT_LEVEL of the last row
  bool archived = false;           // the last row would be archived
  std::map<std::string, std::string> fields;  // every field of the last row, as text
  std::vector<Alert> alerts;       // of every row of the case, in order
  std::vector<std::string> commands;  // the commands the case would launch (ShownCommand)
};

// A launch as people write it, and as a case's `command` is written: the
// program, then each argument, separated by blanks; a word that a shell
// would not read as one word as it stands goes between single quotes, so
// "1.2.3.4; rm -rf /" filled into one argument shows as '1.2.3.4; rm -rf /'.
std::string ShownCommand(std::u16string_view program, const std::vector<std::u16string>& arguments);

// The alerts of the engine's alert XML (a sequence of alert elements).
// Raises std::runtime_error when it is not well-formed.
std::vector<Alert> ParseAlerts(std::string_view xml);

// What differs between `expected` and `outcome`, one line each; empty: the case passes.
std::vector<std::string> CompareCase(const TestCase& expected, const CaseOutcome& outcome);

}  // namespace lp::tools
