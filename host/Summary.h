// What a run did, counted as it goes, and the summary printed at its end.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace lp::host {

// The monitor component's totals of one computer, as the engine reported them.
struct ComputerSummary {
  std::string kind;  // "Syslog" or "W3C"
  std::string computer;
  int64_t rows = 0;  // rows the engine reported received
  int64_t archived = 0;
  int64_t discarded = 0;
  int64_t archivedByLevel[6] = {0, 0, 0, 0, 0, 0};  // [0]: other levels
};

// How long batches took, in the buckets a Prometheus histogram shows.
struct BatchLatency {
  static constexpr std::array<double, 10> kBounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 10};
  std::array<uint64_t, kBounds.size() + 1> counts{};  // the last: above every bound
  double sumSeconds = 0;
  void Add(double seconds) {
    size_t i = 0;
    while (i < kBounds.size() && seconds > kBounds[i]) ++i;
    ++counts[i];
    sumSeconds += seconds;
  }
};

// The monitor component's counters of one rule of one computer.
struct RuleSummary {
  std::string rule;
  std::string computer;
  int64_t suppressed = 0;   // firings whose alerts and command were suppressed
  int64_t keysDropped = 0;  // keys dropped by full key tables
};

struct Stats {
  uint64_t bytesRead = 0;
  uint64_t linesRead = 0;        // every line, directives and blank lines included
  uint64_t blankLines = 0;       // empty lines: no event, no row
  uint64_t directiveLines = 0;   // W3C directives (#Fields, #Date, ...): no row
  uint64_t cutLines = 0;         // pieces of over-long lines (each is a row)
  uint64_t rows = 0;             // rows handed to the engine
  uint64_t unparsedRows = 0;     // rows of lines that did not parse (whole line in MESSAGE)
  uint64_t rowsArchived = 0;
  uint64_t rowsDiscarded = 0;
  uint64_t rowsRefused = 0;      // kept rows whose store failed: not in the archive
  uint64_t rowsSpooled = 0;      // kept rows that went to the spool (the server could not take them then)
  int64_t rowsWaitingInSpool = 0;  // at the end, of every run and table; -1: the spool could not be read
  uint64_t rowsMatched = 0;      // rows a rule matched (archived or not)
  std::map<int32_t, uint64_t> archivedByLevel;  // PC_ALERT_LEVEL of archived rows
  std::map<std::string, uint64_t> alertsByType;  // email, sms, network
  uint64_t batches = 0;
  BatchLatency batchLatency;  // engine and archive time per batch
  // The engine's counts, through the monitor reports (CollectComputerTotals).
  int64_t commandsLaunched = 0;  // programs started
  int64_t commandsFailed = 0;    // could not be started
  int64_t commandsRefused = 0;   // refused by the limits of commands
  uint64_t datagrams = 0;        // listen: UDP messages
  uint64_t datagramsDropped = 0;  // listen: dropped by the system, its receive buffer full
  uint64_t datagramsTruncated = 0;  // listen: longer than 64 KiB, kept cut
  uint64_t tcpMessages = 0;      // listen: TCP frames
  uint64_t tcpConnections = 0;
  uint64_t tcpRefused = 0;       // listen: connections closed at once, a limit reached
  uint64_t tcpIdleClosed = 0;    // listen: connections closed after the idle timeout
  uint64_t tlsMessages = 0;      // listen: the same for TLS
  uint64_t tlsConnections = 0;   // listen: handshakes begun
  uint64_t tlsRefused = 0;
  uint64_t tlsIdleClosed = 0;
  uint64_t tlsHandshakesFailed = 0;  // refused by the handshake (no client certificate, not TLS), or too slow
  uint64_t fileLines = 0;        // run: lines of the followed files
  uint64_t fileRotations = 0;    // run: followed files renamed away and replaced
  uint64_t fileTruncations = 0;  // run: followed files read again from 0
  uint64_t journalEntries = 0;   // run: entries of the journal
  std::vector<ComputerSummary> computers;  // from the monitor component, at the end
  std::string diagnosticLogProblem;  // why the diagnostic log was not written; empty: it was
  std::vector<RuleSummary> rules;          // from the monitor component, at the end
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration engineBusy{};  // time the engine spent on batches (its threads' added)
  // listen: rows per second over the engine's busy time, since the wall time
  // is mostly waiting for senders.
  bool rateOverBusyTime = false;
};

// Adds the row, batch and alert counts of `from` (an engine thread's) to `into`.
void AddCounts(Stats& into, const Stats& from);

// Counts the alert elements of an alert string by their type attribute;
// CDATA sections are skipped, so a message that quotes an alert is not counted.
void CountAlerts(std::string_view xml, std::map<std::string, uint64_t>& byType);

// The end-of-run summary, several lines of "name: value".
void PrintSummary(const Stats& stats, std::ostream& out);

}  // namespace lp::host
