#include "Pipeline.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "DryRun.h"
#include "delivery/DeliveryService.h"
#include "delivery/Payloads.h"
#include "logicprocessor/RulesSettings.h"
#include "logicprocessor/archive/Archive.h"
#include "logicprocessor/common/Released.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/rowset/Columns.h"
#include "logicprocessor/settings/ExtractedFields.h"

namespace lp::host {
namespace {

// A missing column raises here, so the code that fills rows can use the indexes without checking
// them.
int32_t Column(lp::rowset::Rowset& rowset, const char16_t* name) {
  int32_t index = rowset.GetColumnIndex(name);
  if (index < 0) throw std::logic_error("the rowset lacks column " + lp::text::ToUtf8(name));
  return index;
}

// Column indexes, looked up once.
struct SyslogColumnIndex {
  int32_t receivedAt, date, time, sourceComputer, sourceAddress, facility, severity, program,
      processId, messageId, structuredData, message, format;
  explicit SyslogColumnIndex(lp::rowset::Rowset& r)
      : receivedAt(Column(r, u"RECEIVED_AT")), date(Column(r, u"DATE")), time(Column(r, u"TIME")),
        sourceComputer(Column(r, u"SOURCE_COMPUTER")), sourceAddress(Column(r, u"SOURCE_ADDRESS")),
        facility(Column(r, u"FACILITY")), severity(Column(r, u"SEVERITY")),
        program(Column(r, u"PROGRAM")), processId(Column(r, u"PROCESS_ID")),
        messageId(Column(r, u"MESSAGE_ID")), structuredData(Column(r, u"STRUCTURED_DATA")),
        message(Column(r, u"MESSAGE")), format(Column(r, u"SYSLOG_FORMAT")) {}
};

// The W3C counterpart of the index above. The two arrays run parallel to the record's own texts
// and integers, which FillW3cRow copies by position.
struct W3cColumnIndex {
  int32_t receivedAt, date, time, sourceComputer, extra, message, parsed;
  int32_t texts[kW3cTextCount];
  int32_t integers[kW3cIntegerCount];
  explicit W3cColumnIndex(lp::rowset::Rowset& r)
      : receivedAt(Column(r, u"RECEIVED_AT")), date(Column(r, u"DATE")), time(Column(r, u"TIME")),
        sourceComputer(Column(r, u"SOURCE_COMPUTER")), extra(Column(r, u"EXTRA_FIELDS")),
        message(Column(r, u"MESSAGE")), parsed(Column(r, u"PARSED")) {
    // The order is a contract with W3cRecord: entry i names the column for r.texts[i]. Two names
    // swapped here would raise nothing and would put values in the wrong columns. The same holds
    // for the integers below.
    static const char16_t* const kTexts[kW3cTextCount] = {
        u"S_SITENAME", u"S_COMPUTERNAME", u"S_IP",       u"CS_METHOD",     u"CS_URI_STEM",
        u"CS_URI_QUERY", u"CS_USERNAME", u"C_IP",        u"CS_VERSION",    u"CS_USER_AGENT",
        u"CS_COOKIE",  u"CS_REFERER",    u"CS_HOST"};
    static const char16_t* const kIntegers[kW3cIntegerCount] = {
        u"S_PORT", u"SC_STATUS", u"SC_SUBSTATUS", u"SC_WIN32_STATUS", u"SC_BYTES", u"CS_BYTES",
        u"TIME_TAKEN"};
    for (size_t i = 0; i < kW3cTextCount; ++i) texts[i] = Column(r, kTexts[i]);
    for (size_t i = 0; i < kW3cIntegerCount; ++i) integers[i] = Column(r, kIntegers[i]);
  }
};

// The index is built from the first rowset passed in and serves every later one, whatever its
// extra columns. This holds because RowsetColumns puts the fixed columns first and in the same
// order each time.
const SyslogColumnIndex& SyslogIndex(lp::rowset::Rowset& r) {
  static const SyslogColumnIndex index(r);
  return index;
}
const W3cColumnIndex& W3cIndex(lp::rowset::Rowset& r) {
  static const W3cColumnIndex index(r);
  return index;
}

void SetText(lp::rowset::Row& row, int32_t column, std::string_view text) {
  if (text.empty()) return;  // a new row holds empty texts
  row.SetTextFromUtf8(column, text);
}

// A name that reaches name resolution or names a processor: the engine and
// the settings read these as terminated texts, so U+0000 would cut them
// ("h1\0zz" taken for "h1"). It becomes U+FFFD; the row's other texts keep it.
void ReplaceZeros(std::u16string& name) {
  for (char16_t& c : name) {
    if (c == u'\0') c = u'\uFFFD';
  }
}

void SetName(lp::rowset::Row& row, int32_t column, std::string_view text) {
  // Only a zero byte of the UTF-8 text becomes U+0000.
  if (text.find('\0') == std::string_view::npos) {
    row.SetTextFromUtf8(column, text);
    return;
  }
  std::u16string name;
  lp::text::AppendUtf16(text, name);
  ReplaceZeros(name);
  row.SetText(column, name);
}

}  // namespace

// Extracted fields are appended after the fixed columns. Putting them in front would shift the
// positions that SyslogIndex and W3cIndex remember for the whole run.
std::vector<lp::rowset::Column> RowsetColumns(int32_t kind) {
  std::vector<lp::rowset::Column> columns =
      kind == kProcessorKindSyslog ? lp::rowset::SyslogColumns() : lp::rowset::W3cColumns();
  for (std::u16string& name : lp::settings::ExtractedFieldNames(kind)) {
    columns.push_back({std::move(name), FieldTypeText});
  }
  return columns;
}

void Pipeline::ConfigurationChanged() {
  // The names were resolved with the previous settings; the next W3C record of each server asks
  // again.
  resolvedNames.clear();
  // Rows waiting keep the columns they were read with.
  Flush();
  for (auto [rows, kind] : {std::pair{&syslogRows, kProcessorKindSyslog}, std::pair{&w3cRows, kProcessorKindW3c}}) {
    std::vector<lp::rowset::Column> columns = RowsetColumns(kind);
    const std::vector<lp::rowset::Column>& current = (*rows)->GetColumns();
    // Names and types must agree in the same order; the four-iterator form also finds lists of
    // different lengths unequal.
    const bool same = std::equal(columns.begin(), columns.end(), current.begin(), current.end(),
                                 [](const auto& a, const auto& b) { return a.name == b.name && a.type == b.type; });
    // Nothing is lost by replacing the rowset: the Flush above has emptied it.
    if (!same) *rows = std::make_unique<lp::rowset::Rowset>(std::move(columns));
  }
}

Pipeline::Pipeline(Engine& engine_, AlertSink& sink_, Stats& stats_, LocalClock& clock_,
                   PipelineOptions options_)
    : engine(engine_),
      sink(sink_),
      stats(stats_),
      clock(clock_),
      options(std::move(options_)),
      syslogRows(std::make_unique<lp::rowset::Rowset>(RowsetColumns(kProcessorKindSyslog))),
      w3cRows(std::make_unique<lp::rowset::Rowset>(RowsetColumns(kProcessorKindW3c))) {
  // A batch size of zero is taken as one row per batch.
  if (options.batchSize == 0) options.batchSize = 1;
}

// Called after each added row. A total of one means that this row is the only one waiting, so its
// arrival starts the clock. With one syslog row waiting, a W3C row makes the total 2 and the
// earlier time stands.
void Pipeline::NotePending() {
  if (syslogRows->GetRowCount() + w3cRows->GetRowCount() == 1) {
    oldestPending = std::chrono::steady_clock::now();
  }
}

Pipeline::~Pipeline() {
  try {
    Settle(0);
  } catch (...) {
    // Ending anyway: what could not be written out is not counted.
  }
}

bool Pipeline::HasPending() const {
  return syslogRows->GetRowCount() > 0 || w3cRows->GetRowCount() > 0 || !handed.empty();
}

size_t Pipeline::PendingRows() const {
  return static_cast<size_t>(syslogRows->GetRowCount()) + static_cast<size_t>(w3cRows->GetRowCount());
}

// The address wins when the options ask for it and there is one; otherwise the host name in the
// message, then the address. The result is empty only when both are, and FillSyslogRow then uses
// the default source. The view points into the record or the address and must not outlive them.
std::string_view SyslogSource(const SyslogRecord& r, std::string_view address, const PipelineOptions& options) {
  if (options.sourceFromAddress && !address.empty()) return address;
  if (!r.hostname.empty()) return r.hostname;
  return address;
}

std::u16string SourceComputerText(const SyslogRecord& r, std::string_view address, const PipelineOptions& options) {
  const std::string_view source = SyslogSource(r, address, options);
  if (source.empty()) return options.defaultSource;
  std::u16string text;
  lp::text::AppendUtf16(source, text);
  ReplaceZeros(text);
  return text;
}

std::u16string ResolvedComputer(const std::u16string& source) {
  std::u16string name = source;
  try {
    Released<IRulesSettings> settings(CreateRulesSettings());
    if (settings != nullptr) {
      const char16_t* resolved = settings->ResolveComputerName(source.c_str());
      if (resolved != nullptr && *resolved != u'\0') name = resolved;
    }
  } catch (const std::exception&) {
    // No configuration to resolve with: the name stands as it is.
  }
  return name;
}

namespace {

// A new row with its receive time, and the record's own date and time (the
// receive time when the record has none).
template <typename ColumnIndex, typename Record>
lp::rowset::Row& AddTimedRow(lp::rowset::Rowset& rowset, const ColumnIndex& c, const Record& r,
                             const EventTimestamp& now) {
  lp::rowset::Row& row = rowset.AddRow();
  row.SetTimestamp(c.receivedAt, now);
  const EventTimestamp& when = r.hasTimestamp ? r.timestamp : now;
  row.SetTimestamp(c.date, when);
  row.SetTimestamp(c.time, when);
  return row;
}

}  // namespace

lp::rowset::Row& FillSyslogRow(lp::rowset::Rowset& rowset, const SyslogRecord& r,
                              std::string_view address, const EventTimestamp& now,
                              const PipelineOptions& options) {
  const SyslogColumnIndex& c = SyslogIndex(rowset);
  lp::rowset::Row& row = AddTimedRow(rowset, c, r, now);
  const std::string_view source = SyslogSource(r, address, options);
  if (source.empty()) {
    row.SetText(c.sourceComputer, options.defaultSource);
  } else {
    SetName(row, c.sourceComputer, source);
  }
  SetText(row, c.sourceAddress, address);
  row.SetInteger(c.facility, r.facility);
  row.SetInteger(c.severity, r.severity);
  SetText(row, c.program, r.program);
  SetText(row, c.processId, r.processId);
  SetText(row, c.messageId, r.messageId);
  SetText(row, c.structuredData, r.structuredData);
  SetText(row, c.message, r.message);
  row.SetInteger(c.format, static_cast<int32_t>(r.format));
  return row;
}

lp::rowset::Row& FillW3cRow(lp::rowset::Rowset& rowset, const W3cRecord& r, std::u16string_view server,
                           const EventTimestamp& now) {
  const W3cColumnIndex& c = W3cIndex(rowset);
  lp::rowset::Row& row = AddTimedRow(rowset, c, r, now);
  row.SetText(c.sourceComputer, server);
  for (size_t i = 0; i < kW3cTextCount; ++i) SetText(row, c.texts[i], r.texts[i]);
  for (size_t i = 0; i < kW3cIntegerCount; ++i) row.SetInteger(c.integers[i], r.integers[i]);
  SetText(row, c.extra, r.extra);
  SetText(row, c.message, r.line);
  row.SetInteger(c.parsed, r.parsed ? 1 : 0);
  return row;
}

void Pipeline::AddSyslog(const SyslogRecord& r, std::string_view address) {
  FillSyslogRow(*syslogRows, r, address, clock.Now(), options);
  // Told before the flush below can run, while the row is still waiting in its batch.
  if (inputPosition != nullptr) inputPosition->RowEndsAt(nextRowEnd);
  ++stats.rows;
  if (r.format == SyslogFormat::NotParsed) ++stats.unparsedRows;
  NotePending();
  // An estimate from the sizes of the received texts, not the memory the row takes. It lets a few
  // very long messages send a batch well before batchSize rows have gathered.
  syslogBytes += r.message.size() + r.structuredData.size() + r.hostname.size() + r.program.size() +
                 r.processId.size() + r.messageId.size() + address.size();
  if (static_cast<size_t>(syslogRows->GetRowCount()) >= options.batchSize || syslogBytes >= options.batchBytes) {
    FlushSyslog();
  }
}

std::u16string W3cServerText(const W3cRecord& r, std::u16string_view fileName) {
  std::u16string name = r.Text(W3cText::ComputerName).empty()
                            ? std::u16string(fileName)
                            : lp::text::ToUtf16(r.Text(W3cText::ComputerName));
  ReplaceZeros(name);
  return name;
}

std::u16string Pipeline::W3cServerName(const W3cRecord& r, std::u16string_view fileName) {
  if (!options.w3cComputer.empty()) return options.w3cComputer;
  std::u16string name = W3cServerText(r, fileName);
  // The configuration's sources may name the server otherwise (WEB01, web01.example.com).
  auto it = resolvedNames.find(name);
  if (it != resolvedNames.end()) return it->second;
  std::u16string resolved = ResolvedComputer(name);
  resolvedNames.emplace(name, resolved);
  return resolved;
}

void Pipeline::NextW3cServer(std::u16string_view server) {
  if (w3cRows->GetRowCount() > 0 && server != w3cServer) FlushW3c();
}

void Pipeline::AddW3c(const W3cRecord& r, std::u16string_view server) {
  NextW3cServer(server);
  if (w3cRows->GetRowCount() == 0) w3cServer = server;
  FillW3cRow(*w3cRows, r, server, clock.Now());
  if (inputPosition != nullptr) inputPosition->RowEndsAt(nextRowEnd);
  ++stats.rows;
  if (!r.parsed) ++stats.unparsedRows;
  NotePending();
  w3cBytes += 2 * r.line.size() + r.extra.size();  // the fields and the whole line
  if (static_cast<size_t>(w3cRows->GetRowCount()) >= options.batchSize || w3cBytes >= options.batchBytes) {
    FlushW3c();
  }
}

namespace {
// One observer for the whole process, shared by every Pipeline and created on first use.
BatchObserver& TheBatchObserver() {
  static BatchObserver observer;
  return observer;
}
}  // namespace

void SetBatchObserver(BatchObserver observer) { TheBatchObserver() = std::move(observer); }

void Pipeline::Account(lp::rowset::Rowset& rowset, int32_t processor) {
  const int32_t ruleColumn = rowset.GetColumnIndex(u"RULE_NAME");
  const int32_t levelColumn = rowset.GetColumnIndex(u"PC_ALERT_LEVEL");
  // The engine only logs a store that failed; the archive's totals tell. A
  // batch with rows to keep that the archive never saw (the engine had no
  // archive to give it to) is refused too.
  if (beforeBatch) beforeBatch();
  const lp::archive::StoreTotals before = lp::archive::GetStoreTotalsOfThisThread();
  Handed batch;
  const auto started = std::chrono::steady_clock::now();
  // What the rows of the alerts tell goes to the channels and into the JSON
  // form; the XML form and a run without channels (which only counts the
  // alerts) need none of it.
  const bool rowFields = (options.delivery != nullptr && options.delivery->Enabled()) ||
                         options.alertFormat == AlertFormat::Json;
  {
    lp::archive::SetStoresQueued(options.queueStores);
    struct StoreAtOnce {
      ~StoreAtOnce() { lp::archive::SetStoresQueued(false); }
    } atOnce;
    batch.alerts = engine.Process(processor, rowset, &batch.collected, rowFields);
  }
  const auto took = std::chrono::steady_clock::now() - started;
  stats.batchLatency.Add(std::chrono::duration<double>(took).count());
  stats.engineBusy += took;
  const lp::archive::StoreTotals after = lp::archive::GetStoreTotalsOfThisThread();
  if (after.batchesQueued > before.batchesQueued) {
    batch.queued = after.batchesQueued;
  } else {
    batch.outcome.rowsStored = after.rowsStored - before.rowsStored;
    batch.outcome.rowsRefused = after.rowsRefused - before.rowsRefused;
    batch.outcome.rowsSpooled = after.rowsSpooled - before.rowsSpooled;
  }
  ++stats.batches;
  const int32_t count = rowset.GetRowCount();
  // One pass over the rows (a batch's rows no longer fit in the caches):
  // what each tells, counted once it is known whether the archive took the batch.
  uint64_t matched = 0;
  for (int32_t i = 0; i < count; ++i) {
    lp::rowset::Row& row = rowset.MutableRow(i);
    if (!row.TextView(ruleColumn).empty()) ++matched;
    if (rowset.IsRowDiscarded(i)) continue;
    ++batch.kept;
    ++batch.keptByLevel[row.GetFieldInteger(levelColumn)];
  }
  stats.rowsMatched += matched;
  stats.rowsDiscarded += static_cast<uint64_t>(count - batch.kept);
  if (const BatchObserver& observer = TheBatchObserver()) observer(rowset, batch.alerts);
  rowset.Clear();
  handed.push_back(std::move(batch));
  Settle(1);
}

void Pipeline::Settle(size_t mostLeft) {
  while (!handed.empty()) {
    Handed& front = handed.front();
    const bool wait = handed.size() > mostLeft;
    if (front.queued != 0 && !lp::archive::TakeQueuedStoreOutcome(front.queued, wait, front.outcome)) {
      if (!wait) return;
      // Not a store of this thread after all: nothing came of it.
      front.outcome = lp::archive::StoreTotals{};
    }
    // Off the list first: a sink that fails does not have it counted twice.
    Handed batch = std::move(front);
    handed.pop_front();
    Count(batch);
  }
}

void Pipeline::Count(Handed& batch) {
  const lp::archive::StoreTotals& o = batch.outcome;
  // A dry run stores nothing by design: nothing is refused.
  const bool refused = !IsDryRun() && (o.rowsRefused > 0 || (batch.kept > 0 && o.rowsStored == 0));
  const bool spooled = !refused && o.rowsSpooled > 0;
  if (refused) {
    stats.rowsRefused += static_cast<uint64_t>(batch.kept);  // a batch is stored whole or not at all
  } else if (spooled) {
    stats.rowsSpooled += static_cast<uint64_t>(batch.kept);
  } else {
    stats.rowsArchived += static_cast<uint64_t>(batch.kept);
    for (const auto& [level, rows] : batch.keptByLevel) stats.archivedByLevel[level] += rows;
  }
  CountAlerts(batch.alerts, stats.alertsByType);
  // Into the outbox once the batch's rows are stored (durable on return).
  if (options.delivery != nullptr) options.delivery->Accept(batch.collected);
  if (options.alertFormat == AlertFormat::Json) {
    std::string lines;  // the sink ends each batch with a line break
    for (const delivery::Alert& alert : batch.collected) {
      if (!lines.empty()) lines += '\n';
      lines += delivery::JsonText(delivery::AlertToJson(alert));
    }
    sink.Write(lines);
  } else {
    sink.Write(batch.alerts);
  }
}

void Pipeline::FlushSyslog() {
  // The engine is not called for an empty batch, so Flush may be called at any time and counts
  // nothing when no row waits.
  if (syslogRows->GetRowCount() == 0) return;
  syslogBytes = 0;
  Account(*syslogRows, engine.SyslogProcessor(options.syslogWorker));
}

void Pipeline::FlushW3c() {
  if (w3cRows->GetRowCount() == 0) return;
  w3cBytes = 0;
  int32_t processor = -1;
  try {
    processor = engine.W3cProcessor(w3cServer, options.syslogWorker);
  } catch (const std::runtime_error& error) {
    // No processor at all: the rows cannot be judged nor stored. Counted, never an end of the run.
    std::cerr << "logicprocessor: " << error.what() << "; " << w3cRows->GetRowCount() << " rows refused\n";
    stats.rowsRefused += static_cast<uint64_t>(w3cRows->GetRowCount());
    w3cRows->Clear();
    return;
  }
  Account(*w3cRows, processor);
}

void Pipeline::Flush() {
  FlushSyslog();
  FlushW3c();
  Settle(0);
}

}  // namespace lp::host
