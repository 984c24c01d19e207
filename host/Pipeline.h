// From parsed records to engine batches: fills rowsets (docs/rows.md), hands
// them to the engine by count or when asked, writes each batch's alert XML
// to the sink and counts what happened.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>
#include <string>
#include <string_view>

#include "AlertFormat.h"
#include "Engine.h"
#include "InputPositions.h"
#include "Summary.h"
#include "delivery/Alert.h"
#include "logicprocessor/archive/Archive.h"
#include "pipeline/AlertWriter.h"
#include "logicprocessor/rowset/Rowset.h"
#include "parse/SyslogParser.h"
#include "parse/W3cParser.h"

namespace lp::host {

namespace delivery {
class DeliveryService;
}

struct PipelineOptions {
  size_t batchSize = 1000;
  // A batch also goes once its rows' texts reach this many bytes, so that
  // long lines (pieces of a stream without line ends) cannot fill memory.
  size_t batchBytes = 16u << 20;
  // SOURCE_COMPUTER of syslog lines that name no host (and no sender address is known).
  std::u16string defaultSource;
  // Names every W3C processor when not empty (else s-computername, else the file's name).
  std::u16string w3cComputer;
  // listen: SOURCE_COMPUTER is the sender's address, not the host name in the message.
  bool sourceFromAddress = false;
  // Takes every batch's alerts into its outbox when given; pipelines on
  // several threads may share it.
  delivery::DeliveryService* delivery = nullptr;
  // How the alerts are written to the sink.
  AlertFormat alertFormat = AlertFormat::Xml;
  // Which of the engine's syslog processors this pipeline's batches go to,
  // and the engine thread its W3C processors belong to.
  size_t syslogWorker = 0;
  // A batch's store may go on on the archive's writer thread while the next
  // batch is judged; false: each batch waits for its commit inside the
  // engine, whose log then says each store that failed (--wait-for-store).
  bool queueStores = true;
};

// The columns of the rowsets of `kind`: those of docs/rows.md, then the
// fields the configuration in force extracts.
std::vector<lp::rowset::Column> RowsetColumns(int32_t kind);

// Appends one row made from a record to `rowset` (of RowsetColumns) and
// returns it. `now` is the reception time.
lp::rowset::Row& FillSyslogRow(lp::rowset::Rowset& rowset, const SyslogRecord& record,
                              std::string_view address, const EventTimestamp& now,
                              const PipelineOptions& options);
// The text FillSyslogRow gives SOURCE_COMPUTER for `record` from `address`:
// the sender's address or the host name in the message (UTF-8); empty when
// the row takes options.defaultSource.
std::string_view SyslogSource(const SyslogRecord& record, std::string_view address, const PipelineOptions& options);
// The text FillSyslogRow gives SOURCE_COMPUTER.
std::u16string SourceComputerText(const SyslogRecord& record, std::string_view address, const PipelineOptions& options);
// The computer the engine resolves the source text `source` to (`source`
// itself when the configuration names none).
std::u16string ResolvedComputer(const std::u16string& source);

// The name of the web server of a W3C entry of a file called `fileName`
// before the configuration resolves it: its s-computername, else the file's.
std::u16string W3cServerText(const W3cRecord& record, std::u16string_view fileName);

lp::rowset::Row& FillW3cRow(lp::rowset::Rowset& rowset, const W3cRecord& record,
                           std::u16string_view server, const EventTimestamp& now);

// Sees every batch once the engine has marked it, with the alert XML the
// batch queued, before its rows are cleared (`replay`). Process-wide; an
// empty function: none.
using BatchObserver = std::function<void(lp::rowset::Rowset& rows, std::string_view alertXml)>;
void SetBatchObserver(BatchObserver observer);

class Pipeline {
 public:
  Pipeline(Engine& engine, AlertSink& sink, Stats& stats, LocalClock& clock, PipelineOptions options);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Adds one syslog row. `line` is the whole line; `address` the sender (may be empty).
  void AddSyslog(const SyslogRecord& record, std::string_view address);
  // Adds one W3C row for the web server `server` (already chosen by the caller).
  void AddW3c(const W3cRecord& record, std::u16string_view server);
  // Hands the W3C rows waiting to the engine when they are another server's
  // than `server` (a batch holds one server's rows): AddW3c does so first,
  // a caller that marks how far its input went before each row calls it
  // before marking, so that the batch handed over is not marked with it.
  void NextW3cServer(std::u16string_view server);

  // The name of the W3C processor for an entry of a file called `fileName`.
  std::u16string W3cServerName(const W3cRecord& record, std::u16string_view fileName);

  // Hands every row waiting to the engine, and counts each batch handed
  // over once its store is settled.
  void Flush();
  // Whether rows wait (or a batch's counts wait for its store), how many
  // rows, and since when.
  bool HasPending() const;
  size_t PendingRows() const;
  std::chrono::steady_clock::time_point OldestPending() const { return oldestPending; }

  // Rows added from now on come from the file `position` follows (null: from
  // no file); NextRowEndsAt gives the offset the next row's line ends at,
  // so that each batch stores how far the file was read.
  void MarkInput(InputPosition* position) { inputPosition = position; }
  // Called before each batch is handed over (null: nothing), so that the
  // caller can bring the archive's mark up to date with the batch's rows.
  void BeforeEachBatch(std::function<void()> hook) { beforeBatch = std::move(hook); }
  void NextRowEndsAt(uint64_t offset) { nextRowEnd = offset; }

  // The configuration changed: hands the rows waiting to the engine, forgets
  // the resolved W3C server names and makes the rowsets again when the
  // configuration extracts other fields.
  void ConfigurationChanged();

 private:
  void FlushSyslog();
  void FlushW3c();
  void Account(lp::rowset::Rowset& rowset, int32_t processor);
  // A batch handed over and judged: what it tells is counted, and its alerts
  // written, once its store is settled. A batch filling the rowset goes on
  // while the one before is stored (the archive converts the rows first).
  struct Handed {
    int64_t queued = 0;  // its queued store's number; 0: settled at once
    lp::archive::StoreTotals outcome;
    int64_t kept = 0;
    std::map<int32_t, uint64_t> keptByLevel;  // PC_ALERT_LEVEL of the kept rows
    std::string alerts;
    std::vector<delivery::Alert> collected;
  };
  // Counts and writes out the batches handed over, oldest first, until at
  // most `mostLeft` wait for their stores.
  void Settle(size_t mostLeft);
  void Count(Handed& batch);
  void NotePending();

  Engine& engine;
  AlertSink& sink;
  Stats& stats;
  LocalClock& clock;
  PipelineOptions options;
  std::unique_ptr<lp::rowset::Rowset> syslogRows;
  std::unique_ptr<lp::rowset::Rowset> w3cRows;
  size_t syslogBytes = 0;  // text bytes of the rows waiting in syslogRows
  size_t w3cBytes = 0;
  std::u16string w3cServer;  // the processor the W3C rows waiting belong to
  std::map<std::u16string, std::u16string, std::less<>> resolvedNames;
  std::chrono::steady_clock::time_point oldestPending{};
  InputPosition* inputPosition = nullptr;
  uint64_t nextRowEnd = 0;
  std::function<void()> beforeBatch;
  std::deque<Handed> handed;
};

}  // namespace lp::host
