// The cases file of `logicprocessor test`: sample log lines and what the
// rules must make of them (docs/testing-rules.md).
//
//   cases:
//     - name: five failed logins fire the brute-force rule
//       kind: syslog                 # or w3c (then `fields:` names the columns)
//       computer: db01               # syslog: source of lines naming no host; w3c: the web server
//       lines: ["<38>Dec 14 09:17:01 db01 sshd[1]: Failed password ...", ...]   # or line: "..."
//       expect:
//         rule: ssh-brute-force      # the rule that matches the last line, or none
//         rules: [ssh-brute-force, ...]   # the rule of each line, in order
//         fired: true                # the last line fired the rule (threshold reached)
//         level: 4
//         archived: true
//         fields: {PROGRAM: sshd}    # fields of the last row
//         alerts: {email: true, sms: "db01", network: false}  # queued or not; a text (or list) it holds
//         command: /usr/bin/logger ...   # the command the case launches, or none
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ConfigOutline.h"

namespace lp::tools {

struct AlertExpectation {
  std::string type;                   // email, sms, network
  bool queued = true;
  std::vector<std::string> contains;  // texts one alert of the type must all hold
};

struct TestCase {
  std::string name;
  Place place;
  bool w3c = false;
  std::string computer;
  std::string fields;  // W3C: the names of the #Fields directive
  std::vector<std::string> lines;
  std::optional<std::string> rule;  // "" for none
  std::optional<std::vector<std::string>> rules;
  std::optional<bool> fired;
  std::optional<int> level;
  std::optional<bool> archived;
  std::map<std::string, std::string> fieldValues;
  std::vector<AlertExpectation> alerts;
  std::optional<std::string> command;  // "" for none
};

struct CaseError {
  Place place;
  std::string message;
};

struct CasesFile {
  std::vector<TestCase> cases;
  std::vector<CaseError> errors;  // any error: the file is refused whole
};

CasesFile ReadCases(std::string_view text);

}  // namespace lp::tools
