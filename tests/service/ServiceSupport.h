// What the tests of the service share: the ready file's ports and the
// samples of a /metrics answer.
#pragma once

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "Support.h"

namespace lp::e2e {

inline std::map<std::string, int> ReadyPorts(const fs::path& file) {
  std::map<std::string, int> ports;
  for (const std::string& line : Lines(file)) {
    const size_t space = line.find(' ');
    ports[line.substr(0, space)] = std::stoi(line.substr(space + 1));
  }
  return ports;
}

// Every sample line of a Prometheus text answer, by name and labels.
inline std::map<std::string, double> Samples(const std::string& text) {
  static const std::regex sample(R"(^([a-z_]+)(\{[^}]*\})? (\S+)$)");
  std::map<std::string, double> samples;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::smatch m;
    if (!std::regex_match(line, m, sample)) throw std::runtime_error("not a sample line: " + line);
    samples[m[1].str() + m[2].str()] = std::stod(m[3].str());
  }
  return samples;
}

// The MESSAGE of every syslog row of the archive; none while it is not made.
inline std::multiset<std::string> ArchivedMessages(const fs::path& archive) {
  std::multiset<std::string> messages;
  try {
    for (const auto& row : Query(archive, "SELECT MESSAGE FROM SYSLOG_MESSAGES")) messages.insert(row[0]);
  } catch (const std::exception&) {
    // not made yet
  }
  return messages;
}

}  // namespace lp::e2e
