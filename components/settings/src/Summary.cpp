/*
 * Turns the current configuration snapshot into plain UTF-8 records for display.
 * DescribeConfiguration takes one snapshot and builds the whole answer from it, so computers and
 * defaults belong to the same configuration. Each computer goes through Describe, which has
 * AddRules append its rules. The settings for unlisted computers take the same path and come last.
 */
#include "logicprocessor/settings/Summary.h"

#include "ConfigState.h"
#include "logicprocessor/common/Utf.h"

namespace lp::settings {
namespace {

const char* ModeName(int32_t mode) {
  // Any value other than the two named modes reads as "always".
  if (mode == kNotModeInSchedule) return "in";
  if (mode == kNotModeOutsideSchedule) return "outside";
  return "always";
}

void AddRules(const std::vector<Rule*>& rules, const char* kind, ComputerSummary& out) {
  for (const Rule* rule : rules) {
    RuleSummary r;
    r.name = lp::text::ToUtf8(rule->name);
    r.kind = kind;
    r.alertLevel = rule->alertLevel;
    r.filter = lp::text::ToUtf8(rule->filter.Text());
    // Without a threshold, both numbers keep the defaults of RuleSummary.
    if (rule->thresholdEnabled) {
      r.thresholdCount = rule->thresholdCount;
      r.thresholdInterval = rule->thresholdInterval;
    }
    r.scheduleMode = ModeName(rule->notMode);
    out.rules.push_back(std::move(r));
  }
}

ComputerSummary Describe(const ComputerSettings& computer) {
  ComputerSummary c;
  c.name = lp::text::ToUtf8(computer.name);
  c.enabled = computer.enabled;
  c.acceptsSyslog = computer.acceptSyslog;
  c.acceptsW3c = computer.acceptW3c;
  c.schedule = lp::text::ToUtf8(computer.notString);
  // Syslog rules precede W3C rules, each group in its configured order.
  AddRules(computer.syslogRules, "syslog", c);
  AddRules(computer.w3cRules, "w3c", c);
  return c;
}

}  // namespace

ConfigurationSummary DescribeConfiguration() {
  std::shared_ptr<const Snapshot> snapshot = CurrentSnapshot();
  ConfigurationSummary summary;
  summary.file = snapshot->file;
  for (const auto& computer : snapshot->computers) summary.computers.push_back(Describe(*computer));
  ComputerSummary defaults = Describe(snapshot->unlisted);
  // The last entry is recognised by its empty name.
  defaults.name.clear();
  summary.computers.push_back(std::move(defaults));
  return summary;
}

}  // namespace lp::settings
