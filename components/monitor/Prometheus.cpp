/*
 * Renders monitor totals, host counters and per-rule counters as Prometheus text and puts the
 * result in a file. The formatter goes metric by metric, writing the help and type lines of each
 * before its samples, and draws most values through small tables that pair a name with a way to
 * read one number. The writer builds the whole text in memory first, then writes it to a temporary
 * file that takes the place of the target. A failure on that path raises, after the temporary file
 * is removed if it had been opened.
 */
#include "Prometheus.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "logicprocessor/common/Utf.h"
#include "logicprocessor/monitor/HostCounters.h"

namespace lp::monitor {
namespace {

// A label value with \, " and line feeds escaped as the text format asks.
std::string LabelValue(std::u16string_view text) {
  // Works byte by byte on UTF-8: the bytes of a multi-byte character are all above 127, so none
  // can be taken for one of the three escaped characters.
  std::string out;
  for (char c : lp::text::ToUtf8(text)) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// One metric of a computer: `value` picks its number out of the totals, and `syslogOnly` limits
// the samples to totals of kind Syslog.
struct Metric {
  const char* name;
  const char* help;
  int64_t (*value)(const ComputerTotals&);
  bool syslogOnly;
};

// The order here is the order in the file. A new per-computer counter needs only a new entry, as
// the formatter loops over the table.
const Metric kMetrics[] = {
    {"logicprocessor_monitor_reports_total", "Monitor reports stored per computer.",
     [](const ComputerTotals& t) { return t.reports; }, false},
    {"logicprocessor_reported_rows_total", "Rows counts of the monitor reports, added up.",
     [](const ComputerTotals& t) { return t.rows; }, false},
    {"logicprocessor_rows_received_total", "Syslog rows received per computer.",
     [](const ComputerTotals& t) { return t.received; }, true},
    {"logicprocessor_rows_archived_total", "Syslog rows archived per computer.",
     [](const ComputerTotals& t) { return t.archived; }, true},
    {"logicprocessor_rows_discarded_total", "Syslog rows discarded per computer.",
     [](const ComputerTotals& t) { return t.discarded; }, true},
    {"logicprocessor_commands_launched_total", "Commands of fired rules started, per computer.",
     [](const ComputerTotals& t) { return t.commandsLaunched; }, false},
    {"logicprocessor_commands_refused_total", "Commands of fired rules refused by the limits of commands.",
     [](const ComputerTotals& t) { return t.commandsRefused; }, false},
    {"logicprocessor_commands_failed_total", "Commands of fired rules that could not be started.",
     [](const ComputerTotals& t) { return t.commandsFailed; }, false},
};

}  // namespace

std::string FormatPrometheus(const std::vector<ComputerTotals>& totals, const std::vector<RuleTotals>& rules) {
  std::string out;
  auto labels = [](const ComputerTotals& t) {
    return "kind=\"" + LabelValue(t.kind) + "\",computer=\"" + LabelValue(t.computer) + "\"";
  };
  // Metrics are the outer loop because the text format wants all samples of one metric together
  // under its help and type lines.
  for (const Metric& m : kMetrics) {
    out += std::string("# HELP ") + m.name + " " + m.help + "\n";
    out += std::string("# TYPE ") + m.name + " counter\n";
    for (const ComputerTotals& t : totals) {
      // Other kinds get no sample at all here, rather than a zero.
      if (m.syslogOnly && t.kind != u"Syslog") continue;
      out += std::string(m.name) + "{" + labels(t) + "} " + std::to_string(m.value(t)) + "\n";
    }
  }
  const char* level = "logicprocessor_rows_archived_by_level_total";
  out += std::string("# HELP ") + level + " Rows archived per computer and alert level.\n";
  out += std::string("# TYPE ") + level + " counter\n";
  for (const ComputerTotals& t : totals) {
    for (int i = 1; i <= 6; ++i) {
      // Index 0 holds the other levels and is written last: i runs 1 to 6, 1 to 5 stand for
      // themselves and 6 becomes 0, labelled "other".
      const int index = i == 6 ? 0 : i;
      out += std::string(level) + "{" + labels(t) + ",level=\"" +
             (index == 0 ? std::string("other") : std::to_string(index)) + "\"} " +
             std::to_string(t.archivedByLevel[index]) + "\n";
    }
  }
  // These carry no labels, one sample each, and are the only metrics here that may be gauges. Name
  // and help are written as they come, without escaping.
  for (const HostCounter& c : GetHostCounters()) {
    out += "# HELP " + c.name + " " + c.help + "\n";
    out += "# TYPE " + c.name + (c.gauge ? " gauge\n" : " counter\n");
    out += c.name + " " + std::to_string(c.value) + "\n";
  }
  const struct {
    const char* name;
    const char* help;
    // A pointer to member is enough, since each value is a plain field of RuleTotals; it is read
    // below with t.*(m.value).
    int64_t RuleTotals::*value;
  } kRuleMetrics[] = {
      {"logicprocessor_alerts_suppressed_total", "Firings whose alerts and command a rule's suppression held back.",
       &RuleTotals::suppressed},
      {"logicprocessor_threshold_keys_dropped_total", "Keys a rule's full key tables dropped.",
       &RuleTotals::keysDropped},
  };
  // With no rules, the help and type lines are still written, without samples.
  for (const auto& m : kRuleMetrics) {
    out += std::string("# HELP ") + m.name + " " + m.help + "\n";
    out += std::string("# TYPE ") + m.name + " counter\n";
    for (const RuleTotals& t : rules) {
      out += std::string(m.name) + "{kind=\"" + LabelValue(t.kind) + "\",computer=\"" + LabelValue(t.computer) +
             "\",rule=\"" + LabelValue(t.rule) + "\"} " + std::to_string(t.*(m.value)) + "\n";
    }
  }
  return out;
}

void WritePrometheusFile(const std::string& path, const std::vector<ComputerTotals>& totals,
                         const std::vector<RuleTotals>& rules) {
  static std::mutex mutex;  // one writer of the temporary file at a time
  std::lock_guard lock(mutex);
  const std::string text = FormatPrometheus(totals, rules);
  // The name differs between processes but not between threads, hence the mutex above. For m.prom
  // and process 42 it is m.prom.tmp.42, in the same directory, because a rename cannot cross file
  // systems.
  const std::string temporary = path + ".tmp." + std::to_string(getpid());
  FILE* file = std::fopen(temporary.c_str(), "w");
  if (file == nullptr) {
    throw std::runtime_error("cannot write " + temporary + ": " + std::strerror(errno));
  }
  bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // The call stands before `&& ok` so that it runs even after a short write; the same order below
  // makes sure the file is closed.
  ok = std::fflush(file) == 0 && ok;
  // Kept now because fclose may change errno.
  const int error = errno;
  ok = std::fclose(file) == 0 && ok;
  // The rename is tried only when every step before it succeeded, so an incomplete text never
  // replaces the file at `path`.
  if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
    // If `ok` still holds, the rename failed and errno is its own. It is read before std::remove,
    // which could overwrite it.
    const int why = ok ? errno : error;
    std::remove(temporary.c_str());
    throw std::runtime_error("cannot replace " + path + ": " + std::strerror(why));
  }
}

}  // namespace lp::monitor
