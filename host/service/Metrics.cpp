/*
 * Holds the latest published figures behind one mutex and turns them into metrics text on request.
 * Publish and PublishFiles replace the stored copies whole, and Healthy looks only at how long ago
 * Publish last ran. Render combines those copies with per-computer totals it asks the monitor
 * component for, passing one Writer through the helpers so that the families come out in a fixed
 * order. Rendering changes none of the stored state.
 */
#include "service/Metrics.h"

#include <sstream>

#include "logicprocessor/common/Utf.h"
#include "logicprocessor/monitor/Totals.h"

namespace lp::host {
namespace {

// A label value with the text format's escapes.
std::string Label(const std::string& value) {
  // Escapes only what would end or break a quoted value, so a"b becomes a\"b and a line feed
  // becomes the two characters \n. The caller adds the surrounding quotes, and must pass the raw
  // value, since escaping twice would double the backslashes.
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Collects the text in call order without checking it: Family has to be called before the samples
// of that name. Labels arrive already escaped and joined by commas, without braces; an empty
// string leaves the braces out.
class Writer {
 public:
  void Family(const char* name, const char* type, const char* help) {
    out << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
  }
  void Sample(const std::string& name, const std::string& labels, double value) {
    out << name;
    if (!labels.empty()) out << "{" << labels << "}";
    out << " " << value << "\n";
  }
  std::string Text() const { return out.str(); }

 private:
  std::ostringstream out;
};

// The rows and commands of each computer, as the monitor component counts them.
void WriteComputers(Writer& w, const std::vector<lp::monitor::ComputerTotals>& computers) {
  w.Family("logicprocessor_computer_rows_total", "counter", "Rows per computer and kind, as the monitor reports count them.");
  for (const auto& c : computers) {
    const std::string labels = "computer=\"" + Label(lp::text::ToUtf8(c.computer)) + "\",kind=\"" +
                               Label(lp::text::ToUtf8(c.kind)) + "\"";
    // Only a Syslog entry with a received count reports that count and its discarded rows. Other
    // entries report `rows` as received and get no discarded sample, so a missing series here does
    // not mean zero.
    const bool syslog = c.kind == u"Syslog" && c.received > 0;
    w.Sample("logicprocessor_computer_rows_total", labels + ",state=\"received\"",
             static_cast<double>(syslog ? c.received : c.rows));
    // Levels are summed away: archivedByLevel of 3, 0 and 2 gives one sample of 5.
    int64_t archived = 0;
    for (int64_t level : c.archivedByLevel) archived += level;
    w.Sample("logicprocessor_computer_rows_total", labels + ",state=\"archived\"", static_cast<double>(archived));
    if (syslog) {
      w.Sample("logicprocessor_computer_rows_total", labels + ",state=\"discarded\"", static_cast<double>(c.discarded));
    }
  }
  // Commands are totalled over the computers, so these samples carry no computer label. With no
  // computers the three states are still written, as zero.
  int64_t launched = 0, refused = 0, failed = 0;
  for (const auto& c : computers) {
    launched += c.commandsLaunched;
    refused += c.commandsRefused;
    failed += c.commandsFailed;
  }
  w.Family("logicprocessor_commands_total", "counter", "Rule commands, by what became of them.");
  w.Sample("logicprocessor_commands_total", "state=\"launched\"", static_cast<double>(launched));
  w.Sample("logicprocessor_commands_total", "state=\"refused\"", static_cast<double>(refused));
  w.Sample("logicprocessor_commands_total", "state=\"failed\"", static_cast<double>(failed));
}

// How far each followed file's reading is behind.
void WriteFollowedFiles(Writer& w, const std::vector<FileLag>& files) {
  w.Family("logicprocessor_followed_file_unread_bytes", "gauge",
           "Bytes of each followed file past the last whole line handed to the engine.");
  for (const FileLag& f : files) {
    w.Sample("logicprocessor_followed_file_unread_bytes", "path=\"" + Label(lp::text::ToUtf8(lp::text::ToUtf16(f.path))) + "\"",
             static_cast<double>(f.unreadBytes));
  }
  // A second pass over the files, because the text format wants the lines of one metric kept
  // together. The path label is built exactly as above, so the two series of a file can be
  // matched.
  w.Family("logicprocessor_followed_file_idle_seconds", "gauge",
           "Seconds since each followed file's last line was read (or since it was opened).");
  for (const FileLag& f : files) {
    w.Sample("logicprocessor_followed_file_idle_seconds", "path=\"" + Label(lp::text::ToUtf8(lp::text::ToUtf16(f.path))) + "\"",
             f.idleSeconds);
  }
}

void WriteBatchLatency(Writer& w, const BatchLatency& latency) {
  w.Family("logicprocessor_batch_duration_seconds", "histogram", "Time the engine took per batch, the archive's store included.");
  // Histogram buckets are cumulative in this format while `counts` holds each bucket by itself:
  // counts of 4, 3 and 1 come out as 4, 7 and 8.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < BatchLatency::kBounds.size(); ++i) {
    cumulative += latency.counts[i];
    std::ostringstream bound;
    bound << BatchLatency::kBounds[i];
    w.Sample("logicprocessor_batch_duration_seconds_bucket", "le=\"" + bound.str() + "\"", static_cast<double>(cumulative));
  }
  // The last slot holds what no bound covers. The loop stops at the number of bounds, so `counts`
  // must have exactly one slot more than kBounds, or batches would be counted twice or left out.
  cumulative += latency.counts.back();
  w.Sample("logicprocessor_batch_duration_seconds_bucket", "le=\"+Inf\"", static_cast<double>(cumulative));
  w.Sample("logicprocessor_batch_duration_seconds_sum", "", latency.sumSeconds);
  // Equal to the +Inf bucket, as a histogram requires; taking both from the same sum keeps them in
  // step.
  w.Sample("logicprocessor_batch_duration_seconds_count", "", static_cast<double>(cumulative));
}

}  // namespace

// The three figures and the time change under one lock, so a render never mixes two publications
// of them.
void Metrics::Publish(const Stats& now, const QueueCounters& q, const std::map<std::string, uint64_t>& hits) {
  std::lock_guard lock(mutex);
  stats = now;
  // Render takes the computers from the monitor's totals, so the copy here is dropped instead of
  // being kept between publications.
  stats.computers.clear();
  queue = q;
  ruleHits = hits;
  // Healthy measures from here; PublishFiles leaves this time alone, so publishing files does not
  // count as a sign of life.
  published = std::chrono::steady_clock::now();
}

void Metrics::PublishFiles(std::vector<FileLag> now) {
  std::lock_guard lock(mutex);
  // Replaces the whole list, so a file absent from the new one has no samples in the next render.
  files = std::move(now);
}

bool Metrics::Healthy(std::chrono::seconds limit) const {
  std::lock_guard lock(mutex);
  // The default time point means that nothing was published yet, which counts as unhealthy
  // whatever the limit. The limit itself is still healthy: with 10 seconds, an age of exactly 10
  // passes.
  return published != std::chrono::steady_clock::time_point{} &&
         std::chrono::steady_clock::now() - published <= limit;
}

std::string Metrics::Render() const {
  // Fetched before the lock is taken, so a publishing thread does not wait for the monitor's call.
  // These totals can therefore be of a slightly different moment than the stored figures.
  const std::vector<lp::monitor::ComputerTotals> computers = lp::monitor::GetTotals();
  std::lock_guard lock(mutex);
  Writer w;
  w.Family("logicprocessor_lines_read_total", "counter", "Lines received by the inputs.");
  w.Sample("logicprocessor_lines_read_total", "", static_cast<double>(stats.linesRead));
  w.Family("logicprocessor_rows_total", "counter", "Rows handed to the engine, by what became of them.");
  w.Sample("logicprocessor_rows_total", "state=\"archived\"", static_cast<double>(stats.rowsArchived));
  w.Sample("logicprocessor_rows_total", "state=\"discarded\"", static_cast<double>(stats.rowsDiscarded));
  w.Sample("logicprocessor_rows_total", "state=\"refused\"", static_cast<double>(stats.rowsRefused));
  w.Sample("logicprocessor_rows_total", "state=\"spooled\"", static_cast<double>(stats.rowsSpooled));
  w.Sample("logicprocessor_rows_total", "state=\"unparsed\"", static_cast<double>(stats.unparsedRows));
  WriteComputers(w, computers);
  w.Family("logicprocessor_rule_hits_total", "counter", "Rows each rule matched (the rule marked them, archived or not).");
  for (const auto& [rule, hits] : ruleHits) {
    w.Sample("logicprocessor_rule_hits_total", "rule=\"" + Label(rule) + "\"", static_cast<double>(hits));
  }
  w.Family("logicprocessor_alerts_total", "counter", "Alerts the engine queued, by type.");
  for (const auto& [type, count] : stats.alertsByType) {
    w.Sample("logicprocessor_alerts_total", "type=\"" + Label(type) + "\"", static_cast<double>(count));
  }
  w.Family("logicprocessor_batches_total", "counter", "Batches handed to the engine.");
  w.Sample("logicprocessor_batches_total", "", static_cast<double>(stats.batches));
  w.Family("logicprocessor_queue_messages", "gauge", "Messages waiting between the inputs and the engine.");
  w.Sample("logicprocessor_queue_messages", "", static_cast<double>(queue.depth));
  w.Family("logicprocessor_queue_bytes", "gauge", "Bytes waiting in the queue, by part.");
  w.Sample("logicprocessor_queue_bytes", "part=\"memory\"", static_cast<double>(queue.memoryBytes));
  w.Sample("logicprocessor_queue_bytes", "part=\"disk\"", static_cast<double>(queue.diskBytes));
  w.Family("logicprocessor_queue_refused_total", "counter", "Messages the full queue refused (lost).");
  w.Sample("logicprocessor_queue_refused_total", "", static_cast<double>(queue.refused));
  WriteFollowedFiles(w, files);
  w.Family("logicprocessor_datagrams_dropped_total", "counter", "Datagrams the system dropped, its buffer full.");
  w.Sample("logicprocessor_datagrams_dropped_total", "", static_cast<double>(stats.datagramsDropped));
  w.Family("logicprocessor_tcp_connections_refused_total", "counter", "TCP connections closed at once, a limit reached.");
  w.Sample("logicprocessor_tcp_connections_refused_total", "", static_cast<double>(stats.tcpRefused));
  w.Family("logicprocessor_tls_connections_refused_total", "counter", "TLS connections closed at once, a limit reached.");
  w.Sample("logicprocessor_tls_connections_refused_total", "", static_cast<double>(stats.tlsRefused));
  w.Family("logicprocessor_tls_handshakes_failed_total", "counter",
           "TLS connections refused by their handshake: no valid client certificate, not TLS, or too slow.");
  w.Sample("logicprocessor_tls_handshakes_failed_total", "", static_cast<double>(stats.tlsHandshakesFailed));
  WriteBatchLatency(w, stats.batchLatency);
  return w.Text();
}

}  // namespace lp::host
