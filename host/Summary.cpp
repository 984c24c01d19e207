/*
 * Merges the counts of engine threads, counts the alerts in the engine's alert text, and writes
 * the report at the end of a run. The report only reads a Stats that must be complete by then:
 * threads' counts added, and spool, computer and rule figures filled in. Its sections go from
 * input through rows, alerts and commands to computers and the rate. They share one escaping
 * stream over a string, which is then written to the target in one piece. Many lines appear only
 * when their counter is not zero, so a plain run gives a short report.
 */
#include "Summary.h"

#include <cstdio>
#include <sstream>

#include "TerminalText.h"

namespace lp::host {

// Sums what engine threads count for themselves. Input counters, command counts, the computer and
// rule lists and the start time are left as they are in `into`; a new per-thread counter needs a
// line here, or it is lost from the total.
void AddCounts(Stats& into, const Stats& from) {
  into.rows += from.rows;
  into.unparsedRows += from.unparsedRows;
  into.rowsArchived += from.rowsArchived;
  into.rowsDiscarded += from.rowsDiscarded;
  into.rowsRefused += from.rowsRefused;
  into.rowsSpooled += from.rowsSpooled;
  into.rowsMatched += from.rowsMatched;
  into.batches += from.batches;
  into.directiveLines += from.directiveLines;
  // A level missing from `into` starts at zero: {1: 2} plus {1: 3, 4: 1} gives {1: 5, 4: 1}. The
  // alert types below work the same way.
  for (const auto& [level, n] : from.archivedByLevel) into.archivedByLevel[level] += n;
  for (const auto& [type, n] : from.alertsByType) into.alertsByType[type] += n;
  // Each bucket holds only its own batches, not those of the buckets under it, so adding them one
  // by one is right. Both arrays have the same fixed size.
  for (size_t i = 0; i < into.batchLatency.counts.size(); ++i) {
    into.batchLatency.counts[i] += from.batchLatency.counts[i];
  }
  into.batchLatency.sumSeconds += from.batchLatency.sumSeconds;
  // The threads' times are added up, so the sum can exceed the wall time of the run.
  into.engineBusy += from.engineBusy;
}

// Scans from one opening bracket to the next without building a document. The match is byte for
// byte: one space, `type` as the first attribute, double quotes. An sms alert whose CDATA body
// quotes an email alert adds one to sms and nothing to email. Counts are added to what `byType`
// already holds.
void CountAlerts(std::string_view xml, std::map<std::string, uint64_t>& byType) {
  constexpr std::string_view kCdata = "<![CDATA[";
  constexpr std::string_view kAlert = "<alert type=\"";
  size_t pos = 0;
  while (pos < xml.size()) {
    size_t lt = xml.find('<', pos);
    if (lt == std::string_view::npos) break;
    if (xml.compare(lt, kCdata.size(), kCdata) == 0) {
      size_t end = xml.find("]]>", lt + kCdata.size());
      // A section that never closes takes in the rest of the text, so nothing after it can be an
      // alert. What was counted before it stays.
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    if (xml.compare(lt, kAlert.size(), kAlert) == 0) {
      size_t start = lt + kAlert.size();
      size_t quote = xml.find('"', start);
      if (quote == std::string_view::npos) break;
      ++byType[std::string(xml.substr(start, quote - start))];
      pos = quote;
      continue;
    }
    // Any other tag, closing ones included, is passed by stepping over its bracket alone.
    pos = lt + 1;
  }
}

namespace {

// What was read and received.
void PrintInputs(const Stats& s, std::ostream& out) {
  out << "lines read: " << s.linesRead << " (" << s.bytesRead << " bytes)\n";
  if (s.blankLines > 0) out << "blank lines: " << s.blankLines << "\n";
  if (s.directiveLines > 0) out << "W3C directives: " << s.directiveLines << "\n";
  if (s.cutLines > 0) out << "pieces of over-long lines: " << s.cutLines << "\n";
  // Connections are tested too, so that senders who connected but sent no message still show.
  if (s.datagrams > 0 || s.tcpMessages > 0 || s.tcpConnections > 0) {
    out << "received: " << s.datagrams << " UDP, " << s.tcpMessages << " TCP messages over "
        << s.tcpConnections << " connections\n";
  }
  if (s.tcpRefused > 0) out << "TCP connections refused (a limit reached): " << s.tcpRefused << "\n";
  if (s.tcpIdleClosed > 0) out << "TCP connections closed after the idle timeout: " << s.tcpIdleClosed << "\n";
  if (s.tlsConnections > 0) {
    out << "received over TLS: " << s.tlsMessages << " messages over " << s.tlsConnections << " connections\n";
  }
  if (s.tlsHandshakesFailed > 0) {
    out << "TLS connections refused by the handshake: " << s.tlsHandshakesFailed
        << " (no valid client certificate, not TLS, or too slow)\n";
  }
  if (s.tlsRefused > 0) out << "TLS connections refused (a limit reached): " << s.tlsRefused << "\n";
  if (s.fileLines > 0 || s.fileRotations > 0 || s.fileTruncations > 0) {
    out << "followed files: " << s.fileLines << " lines; " << s.fileRotations << " rotated, " << s.fileTruncations
        << " truncated\n";
  }
  if (s.journalEntries > 0) out << "journal entries: " << s.journalEntries << "\n";
  if (s.tlsIdleClosed > 0) out << "TLS connections closed after the idle timeout: " << s.tlsIdleClosed << "\n";
  if (s.datagramsDropped > 0) {
    out << "UDP datagrams dropped by the system (receive buffer full): " << s.datagramsDropped << "\n";
  }
  if (s.datagramsTruncated > 0) out << "UDP datagrams cut at 64 KiB: " << s.datagramsTruncated << "\n";
}

// What became of the rows.
void PrintRows(const Stats& s, std::ostream& out) {
  out << "rows: " << s.rows << " in " << s.batches << (s.batches == 1 ? " batch\n" : " batches\n");
  out << "unparsed lines: " << s.unparsedRows << "\n";
  out << "rows matched by a rule: " << s.rowsMatched << "\n";
  out << "rows archived: " << s.rowsArchived << "\n";
  for (const auto& [level, count] : s.archivedByLevel) {
    out << "  alert level " << level << ": " << count << "\n";
  }
  out << "rows discarded: " << s.rowsDiscarded << "\n";
  // This counts rows that went to the spool during the run, while the next figure is what is left
  // there at the end. Either can be zero when the other is not.
  if (s.rowsSpooled > 0) {
    out << "rows that went to the spool: " << s.rowsSpooled << " (the archive could not take them then)\n";
  }
  if (s.rowsWaitingInSpool > 0) {
    out << "rows waiting in the spool: " << s.rowsWaitingInSpool << " (stored when the archive takes rows again)\n";
  } else if (s.rowsWaitingInSpool < 0) {
    out << "rows waiting in the spool: unknown (the spool could not be read)\n";
  }
  if (s.rowsRefused > 0) {
    out << "rows the archive refused: " << s.rowsRefused << " (not archived: see the archive's errors above)\n";
  }
}

// The alerts, and the firings and keys their rules held back.
void PrintAlerts(const Stats& s, std::ostream& out) {
  // The total is made from the counts by type: email 3 and sms 2 print as 5, followed by a line
  // for each.
  uint64_t alerts = 0;
  for (const auto& [type, count] : s.alertsByType) alerts += count;
  out << "alerts: " << alerts << "\n";
  for (const auto& [type, count] : s.alertsByType) out << "  " << type << ": " << count << "\n";
  int64_t suppressed = 0;
  int64_t dropped = 0;
  // Both totals are needed before any detail, since they decide whether a heading is printed at
  // all. The rules are then gone through again for the lines under it.
  for (const RuleSummary& r : s.rules) {
    suppressed += r.suppressed;
    dropped += r.keysDropped;
  }
  if (suppressed > 0) {
    out << "alerts suppressed (rows archived, no alert or command): " << suppressed << "\n";
    for (const RuleSummary& r : s.rules) {
      if (r.suppressed > 0) out << "  " << r.rule << " on " << r.computer << ": " << r.suppressed << "\n";
    }
  }
  if (dropped > 0) {
    out << "threshold keys dropped (a rule's key table was full): " << dropped << "\n";
    for (const RuleSummary& r : s.rules) {
      if (r.keysDropped > 0) out << "  " << r.rule << " on " << r.computer << ": " << r.keysDropped << "\n";
    }
  }
}

void PrintCommands(const Stats& s, std::ostream& out) {
  out << "commands launched: " << s.commandsLaunched;
  if (s.commandsFailed > 0) out << " (" << s.commandsFailed << " failed to start)";
  out << "\n";
  if (s.commandsRefused > 0) {
    out << "commands refused by the limits: " << s.commandsRefused << " (see the diagnostic log)\n";
  }
}

// The per-computer counters the monitor component kept.
void PrintComputers(const Stats& s, std::ostream& out) {
  // Each computer gets one line. Syslog computers carry their own archived and discarded totals;
  // for other kinds the archived figure is the sum over all six level slots, and discarded rows
  // are not shown. With 1 in slot 0, 2 in slot 2 and 4 in slot 5, a W3C line ends "7 archived;
  // archived by level 2: 2, 5: 4, other levels: 1".
  if (!s.computers.empty()) {
    out << "per computer, as the engine reported it:\n";
    for (const ComputerSummary& c : s.computers) {
      out << "  " << c.computer << " (" << c.kind << "): " << c.rows << " received";
      if (c.kind == "Syslog") {
        out << ", " << c.archived << " archived, " << c.discarded << " discarded";
      } else {
        int64_t archived = 0;
        for (int64_t n : c.archivedByLevel) archived += n;
        out << ", " << archived << " archived";
      }
      // Tells whether the level list has begun, which decides between its heading and a comma.
      bool first = true;
      for (int level = 1; level <= 5; ++level) {
        if (c.archivedByLevel[level] == 0) continue;
        out << (first ? "; archived by level " : ", ") << level << ": " << c.archivedByLevel[level];
        first = false;
      }
      // Slot 0 gathers the levels outside 1 to 5, so it comes last and under a name instead of a
      // number.
      if (c.archivedByLevel[0] != 0) out << (first ? "; " : ", ") << "other levels: " << c.archivedByLevel[0];
      out << "\n";
    }
  }
}

// Elapsed is the wall time in both forms; only the divisor of the rate changes. With 9000 rows, 60
// s elapsed and 3 s busy, the busy form shows 3000 rows per second and the other 150. A time of
// zero gives a rate of 0 instead of a division by zero.
void PrintRate(const Stats& s, double seconds, std::ostream& out) {
  char buffer[128];
  if (s.rateOverBusyTime) {
    const double busy = std::chrono::duration<double>(s.engineBusy).count();
    std::snprintf(buffer, sizeof buffer, "elapsed: %.3f s\nrows per second: %.0f (over the %.3f s the engine was busy)\n",
                  seconds, busy > 0 ? static_cast<double>(s.rows) / busy : 0.0, busy);
  } else {
    std::snprintf(buffer, sizeof buffer, "elapsed: %.3f s\nrows per second: %.0f\n", seconds,
                  seconds > 0 ? static_cast<double>(s.rows) / seconds : 0.0);
  }
  out << buffer;
}

void PrintSummaryTo(const Stats& s, std::ostream& target) {
  // Computer names come from the logs and the network.
  TerminalStream out(target);
  // The steady clock matches the one `started` was taken from and does not jump when the system
  // time is set. It is read before the printing, which is thus not part of the elapsed time.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - s.started).count();
  PrintInputs(s, out);
  PrintRows(s, out);
  PrintAlerts(s, out);
  if (!s.diagnosticLogProblem.empty()) {
    out << "diagnostic log: not written (" << s.diagnosticLogProblem << ")\n";
  }
  PrintCommands(s, out);
  PrintComputers(s, out);
  PrintRate(s, seconds, out);
}

}  // namespace

void PrintSummary(const Stats& s, std::ostream& target) {
  // Composed first, then written at once: the escaping buffer hands its
  // target one character at a time, and standard error is unbuffered (a
  // summary of thousands of computers took one write per byte).
  std::ostringstream composed;
  PrintSummaryTo(s, composed);
  // The escaping stream inside PrintSummaryTo flushed itself when it was destroyed on return, so
  // the string is complete here.
  const std::string text = composed.str();
  target.write(text.data(), static_cast<std::streamsize>(text.size()));
  target.flush();
}

}  // namespace lp::host
