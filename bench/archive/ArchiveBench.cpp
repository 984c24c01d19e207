// Rows per second StoreRows puts into SYSLOG_MESSAGES and W3CELF_ENTRIES,
// batches of 1,000 rows as the host fills them, into an SQLite file (WAL) and
// into a local PostgreSQL server (binary COPY).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "PgServer.h"
#include "logicprocessor/Database.h"
#include "logicprocessor/RulesSettings.h"
#include "logicprocessor/archive/Archive.h"
#include "logicprocessor/archive/TextIndex.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/rowset/Columns.h"
#include "logicprocessor/rowset/Rowset.h"

// The archive reads no settings here: CreateDbAccessForUrl is given the URL.
extern "C" IGeneralSettings* CreateGeneralSettings() { return nullptr; }

namespace {

// Row numbers run from 0 to 7,999 over the eight batches, as batch * 1000 + i.
constexpr int kRowsPerBatch = 1000;
constexpr int kBatchKinds = 8;  // rowsets cycled through, so rows differ between batches

// The benchmark's own server (null when LP_BENCH_PG_URL names another).
lp::testing::PgServer* OwnServer() {
  // An outside server is looked for first, so that naming one never starts a server here.
  if (std::getenv("LP_BENCH_PG_URL") != nullptr) return nullptr;
  // The last argument, 0, keeps a value the caller has already set. The call stands before the
  // static below, so that the variable is in place when the server is constructed.
  setenv("LP_PG_FSYNC", "on", 0);
  // Constructed on the first call and kept until the process exits, so a run limited to the SQLite
  // benchmarks starts no server.
  static lp::testing::PgServer server;
  return &server;
}

std::string PostgresUrl() {
  // The same variable decides here and in OwnServer, which is why the pointer below is never null.
  if (const char* url = std::getenv("LP_BENCH_PG_URL")) return url;
  return OwnServer()->Url();
}

// CPU time (user and system, in ms) the archive's server process has used so
// far: its work is in another process, which the benchmark's own CPU time
// does not count. Negative when it cannot be told (another server's).
double ServerCpuMs() {
  lp::testing::PgServer* server = OwnServer();
  if (server == nullptr) return -1;
  std::string pid;
  try {
    // With no such session the answer is 0, and since /proc has no entry for process 0, the open
    // below fails and the result is -1. With several sessions the highest pid is the one measured.
    pid = server->Value("SELECT COALESCE(MAX(pid), 0) FROM pg_stat_activity WHERE application_name = 'logicprocessor'");
  } catch (const std::exception&) {
    return -1;
  }
  std::FILE* file = std::fopen(("/proc/" + pid + "/stat").c_str(), "r");
  if (file == nullptr) return -1;
  char buffer[1024];
  // One byte is held back for the terminator written below, which the string searches need.
  const size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  buffer[n] = '\0';
  // Fields 14 and 15 (utime, stime) follow the command name in parentheses.
  const char* p = std::strrchr(buffer, ')');
  // The last parenthesis is searched for because the command name may itself hold spaces and
  // parentheses, which would shift a plain count of fields.
  if (p == nullptr) return -1;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // p + 2 steps over the parenthesis and the space to field 3. Eleven fields (3 to 13) are skipped
  // with %*, which sscanf does not count, so success is exactly 2.
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return -1;
  // The times are in clock ticks: at 100 ticks a second, 250 ticks are 2,500 ms.
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A folder for the SQLite files, removed at the end.
struct Folder {
  Folder() {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char name[] = "/tmp/lp-archive-bench-XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    path = name;
  }
  ~Folder() {
    // The overload that takes an error code is used so that a failed removal does not throw out of
    // the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

std::string TempFolder() {
  // One folder serves all runs of the process. It is made on first use and removed when statics
  // are destroyed at exit.
  static Folder folder;
  return folder.path;
}

// Every value comes from the row number n, so each run stores the same rows. Row 5 of batch 2 is n
// = 2005: the second message with 248 and 5 filled in, host-5, time 00:33:25, rule "Logins" and
// alert level 1.
void FillSyslog(lp::rowset::Rowset& rowset, int batch) {
  static const char* kMessages[] = {
      "Failed password for invalid user admin from 203.0.113.%d port 52%03d ssh2",
      "Accepted publickey for deploy from 198.51.100.%d port 40%03d ssh2: ED25519 SHA256:Zm9vYmFy",
      "pam_unix(sudo:session): session opened for user root(uid=0) by alice(uid=1000) [%d/%d]",
      "(root) CMD (run-parts --report /etc/cron.hourly) pid %d run %d",
  };
  const auto column = [&](const char16_t* name) { return rowset.GetColumnIndex(name); };
  for (int i = 0; i < kRowsPerBatch; ++i) {
    lp::rowset::Row& row = rowset.AddRow();
    const int n = batch * kRowsPerBatch + i;
    char text[160];
    // Each of the four formats takes exactly two ints, so one call serves them all; a new message
    // must do the same.
    std::snprintf(text, sizeof text, kMessages[n % 4], n % 251, n % 1000);
    char id[40];
    // Gives 32 hex digits, which with the terminator fit the 40 bytes. Multiplying by an odd
    // number modulo 2^64 and XOR with a constant both keep different inputs different, so the
    // 8,000 ids are distinct; they come round again when the batches do.
    std::snprintf(id, sizeof id, "%016llX%016llX", static_cast<unsigned long long>(n) * 0x9E3779B97F4A7C15ull,
                  static_cast<unsigned long long>(n) ^ 0xC2B2AE3D27D4EB4Full);
    row.SetText(column(u"VOQ_ID"), lp::text::ToUtf16(id));
    // One row per second from midnight. Store replaces RECEIVED_AT before each batch goes out,
    // while DATE and TIME keep this value.
    const EventTimestamp at{2024, 5, 17, static_cast<uint16_t>(n / 3600 % 24), static_cast<uint16_t>(n / 60 % 60),
                            static_cast<uint16_t>(n % 60), 0};
    row.SetTimestamp(column(u"RECEIVED_AT"), at);
    row.SetTimestamp(column(u"DATE"), at);
    row.SetTimestamp(column(u"TIME"), at);
    row.SetText(column(u"SOURCE_COMPUTER"), lp::text::ToUtf16("host-" + std::to_string(n % 40)));
    row.SetText(column(u"SOURCE_ADDRESS"), u"192.0.2.17");
    row.SetInteger(column(u"FACILITY"), 4);
    row.SetInteger(column(u"SEVERITY"), 6);
    row.SetText(column(u"PROGRAM"), u"sshd");
    row.SetText(column(u"PROCESS_ID"), u"4242");
    row.SetText(column(u"MESSAGE"), lp::text::ToUtf16(text));
    row.SetInteger(column(u"SYSLOG_FORMAT"), 1);
    row.SetText(column(u"RULE_NAME"), n % 3 == 0 ? u"SSH failures" : u"Logins");
    row.SetInteger(column(u"PC_ALERT_LEVEL"), 1 + n % 5);
  }
}

// Works like FillSyslog, but the hour stays at 12, so the time starts over after 3,600 rows: n =
// 3600 is 12:00:00 again. Only the times, the URI stem, the client address and SC_BYTES vary from
// row to row.
void FillW3c(lp::rowset::Rowset& rowset, int batch) {
  const auto column = [&](const char16_t* name) { return rowset.GetColumnIndex(name); };
  for (int i = 0; i < kRowsPerBatch; ++i) {
    lp::rowset::Row& row = rowset.AddRow();
    const int n = batch * kRowsPerBatch + i;
    const EventTimestamp at{2024, 5, 17, 12, static_cast<uint16_t>(n / 60 % 60), static_cast<uint16_t>(n % 60), 0};
    row.SetTimestamp(column(u"RECEIVED_AT"), at);
    row.SetTimestamp(column(u"DATE"), at);
    row.SetTimestamp(column(u"TIME"), at);
    row.SetText(column(u"SOURCE_COMPUTER"), u"WEB01");
    row.SetText(column(u"S_SITENAME"), u"W3SVC1");
    row.SetText(column(u"S_IP"), u"10.0.0.5");
    row.SetText(column(u"CS_METHOD"), u"GET");
    row.SetText(column(u"CS_URI_STEM"), lp::text::ToUtf16("/products/item-" + std::to_string(n % 977) + ".html"));
    row.SetText(column(u"CS_URI_QUERY"), u"ref=home&q=widgets");
    row.SetInteger(column(u"S_PORT"), 443);
    row.SetText(column(u"C_IP"), lp::text::ToUtf16("203.0.113." + std::to_string(n % 251)));
    row.SetText(column(u"CS_USER_AGENT"), u"Mozilla/5.0+(Windows+NT+10.0;+Win64;+x64)+AppleWebKit/537.36");
    row.SetInteger(column(u"SC_STATUS"), 200);
    row.SetInteger(column(u"SC_SUBSTATUS"), 0);
    row.SetInteger(column(u"SC_WIN32_STATUS"), 0);
    row.SetInteger(column(u"SC_BYTES"), 5120 + n % 100);
    row.SetInteger(column(u"CS_BYTES"), 420);
    row.SetInteger(column(u"TIME_TAKEN"), 15);
    row.SetText(column(u"MESSAGE"), u"2024-05-17 12:00:00 W3SVC1 10.0.0.5 GET /products/item.html 443 200 0 0 15");
    row.SetInteger(column(u"PARSED"), 1);
  }
}

// With `textIndex`, into tables with the text index (made on request; the
// database keeps it in step with every row stored).
void Store(benchmark::State& state, bool postgres, bool w3c, bool textIndex = false) {
  const std::string url =
      postgres ? PostgresUrl()
               : "sqlite:" + TempFolder() + "/" + (w3c ? "w3c" : "syslog") + "-" + std::to_string(state.range(0)) + ".db";
  lp::archive::Options options;
  // The spool file lies in the same temporary folder, so it is removed with the databases.
  options.spoolPath = TempFolder() + "/spool.db";
  IDBAccess* db = lp::archive::CreateDbAccessForUrl(url, options);
  if (db == nullptr || db->Connect() != 0) {
    state.SkipWithError("no database");
    return;
  }
  ArchiveRecordset* recordset =
      db->OpenRecordset(w3c ? u"SELECT TOP 1 * FROM W3CELF_ENTRIES" : u"SELECT TOP 1 * FROM SYSLOG_MESSAGES");
  // Done before the timing starts, so the loop pays for keeping the index in step and not for
  // creating it.
  if (textIndex) lp::archive::AddTextIndex(url);
  // All batches are built here, outside the timed loop, so the lookups by column name and the text
  // conversions do not count.
  std::vector<std::unique_ptr<lp::rowset::Rowset>> batches;
  for (int b = 0; b < kBatchKinds; ++b) {
    batches.push_back(std::make_unique<lp::rowset::Rowset>(w3c ? lp::rowset::W3cColumns() : lp::rowset::SyslogColumns()));
    if (w3c) {
      FillW3c(*batches.back(), b);
    } else {
      FillSyslog(*batches.back(), b);
    }
  }
  int64_t rows = 0;
  int next = 0;
  int64_t second = 0;
  // Read after the connection is open, since the query finds the server process by its session.
  const double serverBefore = postgres ? ServerCpuMs() : -1;
  for (auto _ : state) {
    // The host stamps each row with the time it read it: RECEIVED_AT grows.
    lp::rowset::Rowset& rowset = *batches[static_cast<size_t>(next)];
    const int32_t received = rowset.GetColumnIndex(u"RECEIVED_AT");
    // `second` counts batches, not elapsed time: each batch is stamped one second after the last.
    // Batch 90,061 gets day 2, 01:01:01. The day wraps after 28, which keeps the date valid in any
    // month.
    const EventTimestamp at{2024, 5, static_cast<uint16_t>(1 + second / 86400 % 28),
                            static_cast<uint16_t>(second / 3600 % 24), static_cast<uint16_t>(second / 60 % 60),
                            static_cast<uint16_t>(second % 60), 0};
    // Within a batch the last timestamp field rises by 1,000 a row, up to 999,000, so rows stay in
    // order. This stamping is inside the timed loop and is part of the measured rate.
    for (int32_t r = 0; r < rowset.GetRowCount(); ++r) {
      rowset.MutableRow(r).SetTimestamp(received, EventTimestamp{at.year, at.month, at.day, at.hour, at.minute,
                                                                 at.second, static_cast<uint32_t>(r) * 1000u});
    }
    ++second;
    // Adds what StoreRows returns, so the rate follows its own count and not the number of rows
    // offered.
    rows += recordset->StoreRows(&rowset);
    next = (next + 1) % kBatchKinds;
  }
  state.counters["rows_per_second"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(rows);
  // Read before Disconnect, while the session is still listed. The counter is left out when either
  // reading is -1, as it is for SQLite, or when the total went down, which would mean another
  // process was read. The result is per batch: 1,200 ms over 400 iterations gives 3.
  if (const double serverAfter = postgres ? ServerCpuMs() : -1; serverBefore >= 0 && serverAfter >= serverBefore) {
    state.counters["server_cpu_ms"] =
        benchmark::Counter((serverAfter - serverBefore) / static_cast<double>(state.iterations()));
  }
  recordset->Release();
  db->Disconnect();
  db->Release();
  if (textIndex) lp::archive::DropTextIndex(url);  // the server's tables are the next benchmark's
}

void BM_SqliteSyslog(benchmark::State& state) { Store(state, false, false); }
void BM_PostgresSyslog(benchmark::State& state) { Store(state, true, false); }
void BM_SqliteW3c(benchmark::State& state) { Store(state, false, true); }
void BM_PostgresW3c(benchmark::State& state) { Store(state, true, true); }
void BM_SqliteSyslogTextIndex(benchmark::State& state) { Store(state, false, false, true); }
void BM_PostgresSyslogTextIndex(benchmark::State& state) { Store(state, true, false, true); }

// The argument only gives each run its own SQLite file.
BENCHMARK(BM_SqliteSyslog)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
// Wall time is used because the server works in another process, whose work would be missing from
// this one's CPU time.
BENCHMARK(BM_PostgresSyslog)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SqliteW3c)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PostgresW3c)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
// Argument 1 makes the file syslog-1.db, so the index is not added to the syslog-0.db of the plain
// benchmark.
BENCHMARK(BM_SqliteSyslogTextIndex)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PostgresSyslogTextIndex)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
