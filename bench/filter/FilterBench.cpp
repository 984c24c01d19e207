// Filter evaluation in nanoseconds per row: each iteration judges one syslog
// row of a batch the host's rowset holds, cycling through a mix of sshd,
// sudo, cron and kernel lines (a quarter of them failed ssh logins).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "logicprocessor/Filter.h"
#include "logicprocessor/rowset/Columns.h"
#include "logicprocessor/rowset/Rowset.h"

namespace {

// Keeps the pointer and not a copy, so the text must outlive the object, as the string literals
// used here do.
class Definition final : public IFilterDefinition {
 public:
  explicit Definition(const char16_t* expression) : expression_(expression) {}
  const char16_t* GetExpression() override { return expression_; }

 private:
  const char16_t* expression_;
};

struct Line {
  const char16_t* program;
  int32_t severity;
  const char16_t* address;
  const char16_t* message;
};

// Two of the eight lines, the first and the fifth, hold "Failed password", and four come from
// sshd. Changing the mix changes the share of passing rows in nearly every benchmark below.
const Line kLines[] = {
    {u"sshd", 6, u"10.0.4.17",
     u"Failed password for invalid user admin from 203.0.113.7 port 52211 ssh2"},
    {u"sshd", 6, u"10.0.4.17", u"Accepted publickey for deploy from 198.51.100.23 port 40022 ssh2: ED25519 SHA256:x"},
    {u"sudo", 5, u"192.168.10.4",
     u"pam_unix(sudo:auth): authentication failure; logname=alice uid=1000 euid=0 tty=/dev/pts/1 ruser=alice"},
    {u"CRON", 6, u"192.168.10.4", u"(root) CMD (   cd / && run-parts --report /etc/cron.hourly)"},
    {u"sshd", 6, u"172.16.0.9", u"Failed password for root from 192.0.2.44 port 33870 ssh2"},
    {u"kernel", 3, u"172.16.0.9",
     u"EXT4-fs error (device sda1): ext4_find_entry:1455: inode #2: comm ls: reading directory lblock 0"},
    {u"sshd", 6, u"10.0.4.18", u"Connection closed by authenticating user git 203.0.113.90 port 51514 [preauth]"},
    {u"systemd", 6, u"10.0.4.18", u"Started Session 4211 of user deploy."},
};

// Row() relies on this to wrap with a mask. It is also a multiple of the eight lines, so each
// appears 128 times and the cycle has no seam.
constexpr int kRows = 1024;  // a power of two

class SyslogBatch {
 public:
  // Builds the rows once, before any timing, looking the columns up by name a single time.
  SyslogBatch() : rowset_(Columns()) {
    const int32_t program = rowset_.GetColumnIndex(u"PROGRAM");
    const int32_t severity = rowset_.GetColumnIndex(u"SEVERITY");
    const int32_t address = rowset_.GetColumnIndex(u"SOURCE_ADDRESS");
    const int32_t message = rowset_.GetColumnIndex(u"MESSAGE");
    const int32_t computer = rowset_.GetColumnIndex(u"SOURCE_COMPUTER");
    for (int i = 0; i < kRows; ++i) {
      const Line& line = kLines[i % (sizeof kLines / sizeof kLines[0])];
      lp::rowset::Row& row = rowset_.AddRow();
      row.SetText(program, line.program);
      row.SetInteger(severity, line.severity);
      row.SetText(address, line.address);
      row.SetText(message, line.message);
      row.SetText(computer, u"web01");
      // The address is kept while more rows are added, so this needs a rowset that does not move
      // its rows as it grows.
      rows_.push_back(&row);
    }
  }

  // The mask stands in for a remainder, to add little to the few nanoseconds measured: 1030 & 1023
  // is 6.
  EventRow* Row(int i) { return rows_[static_cast<size_t>(i & (kRows - 1))]; }

  // The syslog columns and the fields the extractors below give.
  static std::vector<lp::rowset::Column> Columns() {
    std::vector<lp::rowset::Column> columns = lp::rowset::SyslogColumns();
    // These names must be the same as the named groups in the Extract patterns at the end, which
    // write into them.
    columns.push_back({u"USER", FieldTypeText});
    columns.push_back({u"SRC_IP", FieldTypeText});
    return columns;
  }

 private:
  lp::rowset::Rowset rowset_;
  std::vector<EventRow*> rows_;
};

// The filter is built once outside the loop, so only judging is timed. The "passed" counter is the
// share of rows let through and shows whether the expression did what was meant: the search for
// "Failed password" should give about 0.25.
void Evaluate(benchmark::State& state, const char16_t* expression) {
  SyslogBatch batch;
  Definition definition(expression);
  IFilter* filter = CreateFilterFromFilterDefinition(&definition);
  int i = 0;
  int64_t passed = 0;
  for (auto _ : state) {
    passed += filter->Evaluate(batch.Row(i++));
  }
  benchmark::DoNotOptimize(passed);
  state.counters["passed"] = benchmark::Counter(static_cast<double>(passed) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
  filter->Release();
}

// One extractor run on one row: a search of MESSAGE and, on a match, its
// fields written into the row (a quarter of the rows match).
void Extract(benchmark::State& state, const char16_t* pattern) {
  // The rows are used again after 1,024 iterations, so from then on a match writes to fields that
  // an earlier pass has already filled.
  SyslogBatch batch;
  IFieldExtractor* extractor = CreateFieldExtractor(u"MESSAGE", pattern);
  int i = 0;
  int64_t written = 0;
  for (auto _ : state) {
    written += extractor->Extract(batch.Row(i++));
  }
  benchmark::DoNotOptimize(written);
  state.counters["fields"] = benchmark::Counter(static_cast<double>(written) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
  extractor->Release();
}

// Each iteration builds a filter from the text and releases it, so the time covers both. No row is
// judged.
void Compile(benchmark::State& state, const char16_t* expression) {
  Definition definition(expression);
  for (auto _ : state) {
    IFilter* filter = CreateFilterFromFilterDefinition(&definition);
    benchmark::DoNotOptimize(filter);
    filter->Release();
  }
}

// Shared by Evaluate and Compile, so the two figures are for the same expression. The clauses let
// through the two failed logins in eight.
constexpr const char16_t* kThreeClauses =
    u"PROGRAM == \"sshd\" and SEVERITY <= 6 and MESSAGE contains \"Failed password\"";

}  // namespace

BENCHMARK_CAPTURE(Evaluate, empty, u"");
BENCHMARK_CAPTURE(Evaluate, equality, u"PROGRAM == \"sshd\"");
BENCHMARK_CAPTURE(Evaluate, contains, u"MESSAGE contains \"Failed password\"");
BENCHMARK_CAPTURE(Evaluate, icontains, u"MESSAGE icontains \"failed password\"");
// Needles whose first letter is common in the messages.
BENCHMARK_CAPTURE(Evaluate, contains_common_start, u"MESSAGE contains \"authentication failure\"");
// Only the kernel line holds this word, so one row in eight passes.
BENCHMARK_CAPTURE(Evaluate, icontains_common_start, u"MESSAGE icontains \"error\"");
BENCHMARK_CAPTURE(Evaluate, regex,
                  u"MESSAGE matches r\"Failed password for (invalid user )?\\S+ from \\d+\\.\\d+\\.\\d+\\.\\d+\"");
// With '|' the pattern has no opening literal: every row is converted to
// UTF-8 and searched by RE2.
BENCHMARK_CAPTURE(Evaluate, regex_no_literal, u"MESSAGE matches r\"(Failed|Invalid) \\S+ .* from \\d+\"");
BENCHMARK_CAPTURE(Evaluate, and3, kThreeClauses);
// Five lines in eight pass: four from sshd, third in the list, and one from sudo, second in it.
// The others are compared with a list that does not hold them.
BENCHMARK_CAPTURE(Evaluate, in_list, u"PROGRAM in (\"su\", \"sudo\", \"sshd\", \"login\", \"passwd\")");
// The four lines from 10.0.4.x pass, half of the rows. The IPv6 network matches none, as all the
// addresses are IPv4.
BENCHMARK_CAPTURE(Evaluate, in_cidr, u"SOURCE_ADDRESS in_cidr (\"10.0.0.0/8\", \"fd00::/8\")");
BENCHMARK_CAPTURE(Compile, and3, kThreeClauses);
BENCHMARK_CAPTURE(Extract, ssh_failure,
                  u"Failed password for (invalid user )?(?P<USER>.*) from (?P<SRC_IP>[0-9a-fA-F.:]+) port \\d+");
// Differs from the one above in being tied to the start of the message, in taking the user as a
// run of non-blanks and in not asking for a port. Both match the same two lines.
BENCHMARK_CAPTURE(Extract, ssh_failure_anchored_program_free,
                  u"^Failed password for (invalid user )?(?P<USER>\\S+) from (?P<SRC_IP>[0-9a-fA-F.:]+)");

BENCHMARK_MAIN();
