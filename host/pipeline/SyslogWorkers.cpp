#include "pipeline/SyslogWorkers.h"

#include <filesystem>
#include <functional>

#include "logicprocessor/RulesSettings.h"
#include "logicprocessor/common/Utf.h"
#include "parse/JournalEntry.h"

namespace lp::host {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes of messages a worker's queue holds before Add waits: small, so that
// what waits, waits in the service's queue, bounded and counted.
constexpr size_t kQueueBytes = 1u << 20;
// Source texts whose worker is remembered; a flood of made-up names starts the memory again.
constexpr size_t kRememberedSources = 16384;

}  // namespace

struct SyslogWorkers::Worker {
  Worker(Engine& engine, AlertSink& sink, const PipelineOptions& options)
      : pipeline(engine, sink, stats, clock, options), parser(clock) {}

  LocalClock clock;  // its own: a clock caches the zone's offset
  Stats stats;
  SyslogRecord syslogRecord;
  W3cRecord w3cRecord;
  Pipeline pipeline;
  SyslogParser parser;
  // The fields of each followed W3C file, by path (the first worker's alone).
  std::unordered_map<std::string, std::unique_ptr<W3cParser>> w3c;
  std::mutex mutex;  // guards the members below
  std::condition_variable changed;
  std::deque<QueuedMessage> queue;
  size_t queuedBytes = 0;
  Stats published;  // `stats` as of the last batch, for Snapshot
  bool idle = true;  // every message it was given is stored (none queued, no row pending)
  bool pauseAsked = false;
  bool paused = false;
  bool finishing = false;
  std::thread thread;  // last: starts once the members above exist
};

SyslogWorkers::SyslogWorkers(size_t count, Engine& engine_, AlertSink& sink, LocalClock& clock,
                             PipelineOptions options_, std::chrono::milliseconds batchWait_)
    : engine(engine_), options(std::move(options_)), batchWait(batchWait_), journalClock(clock), parser(clock),
      owners(count == 0 ? 1 : count) {
  if (count == 0) count = 1;
  for (size_t i = 0; i < count; ++i) {
    PipelineOptions own = options;
    own.syslogWorker = i;
    engine.SyslogProcessor(i);
    workers.push_back(std::make_unique<Worker>(engine, sink, own));
  }
  for (auto& w : workers) {
    Worker& worker = *w;
    worker.thread = std::thread([this, &worker] { Run(worker); });
  }
}

SyslogWorkers::~SyslogWorkers() { Finish(); }

size_t SyslogWorkers::WorkerOf(std::string_view message, std::string_view address, MessageKind kind) {
  if (workers.size() == 1 || kind == MessageKind::W3cLine || kind == MessageKind::W3cStart) return 0;
  if (kind == MessageKind::Journal) {
    DecodeJournalEntry(message, journalClock, record);
  } else {
    parser.Parse(message, record);
  }
  const std::string_view source = SyslogSource(record, address, options);
  auto it = workerOfSource.find(source);
  if (it != workerOfSource.end()) return it->second;
  const std::u16string text = source.empty() ? options.defaultSource : lp::text::ToUtf16(source);
  const size_t index = owners.Of(PartOfComputer(ResolvedComputer(text)));
  if (workerOfSource.size() >= kRememberedSources) workerOfSource.clear();
  workerOfSource.emplace(std::string(source), index);
  return index;
}

void SyslogWorkers::Add(QueuedMessage message) {
  Worker& worker = *workers[WorkerOf(message.text, message.address, message.kind)];
  const size_t bytes = message.text.size() + message.address.size();
  std::unique_lock lock(worker.mutex);
  worker.changed.wait(lock, [&] { return worker.queuedBytes < kQueueBytes; });
  const bool wasEmpty = worker.queue.empty();
  worker.queue.push_back(std::move(message));
  worker.queuedBytes += bytes;
  worker.idle = false;
  // A worker waits only for an empty queue to fill (or to be told to pause or finish).
  if (wasEmpty) worker.changed.notify_all();
}

bool SyslogWorkers::Idle() const {
  for (const auto& w : workers) {
    std::lock_guard lock(w->mutex);
    if (!w->idle) return false;
  }
  return true;
}

void SyslogWorkers::Run(Worker& worker) {
  std::vector<QueuedMessage> batch;
  uint64_t publishedBatches = 0;
  while (true) {
    {
      std::unique_lock lock(worker.mutex);
      Clock::time_point until = Clock::now() + std::chrono::hours(1);
      if (worker.pipeline.HasPending()) until = worker.pipeline.OldestPending() + batchWait;
      worker.changed.wait_until(lock, until, [&] {
        return !worker.queue.empty() || worker.finishing || worker.pauseAsked;
      });
      if (worker.pauseAsked && worker.queue.empty()) {
        lock.unlock();
        worker.pipeline.Flush();
        lock.lock();
        worker.paused = true;
        worker.changed.notify_all();
        worker.changed.wait(lock, [&] { return !worker.pauseAsked; });
        worker.paused = false;
        continue;
      }
      if (worker.finishing && worker.queue.empty()) break;
      batch.clear();
      while (!worker.queue.empty() && batch.size() < options.batchSize) {
        worker.queuedBytes -= worker.queue.front().text.size() + worker.queue.front().address.size();
        batch.push_back(std::move(worker.queue.front()));
        worker.queue.pop_front();
      }
      worker.changed.notify_all();  // room for the dispatcher
    }
    for (const QueuedMessage& m : batch) Handle(worker, m);
    if (worker.pipeline.HasPending() && Clock::now() - worker.pipeline.OldestPending() >= batchWait) {
      worker.pipeline.Flush();
    }
    const bool pending = worker.pipeline.HasPending();
    std::lock_guard lock(worker.mutex);
    if (worker.stats.batches != publishedBatches) {
      publishedBatches = worker.stats.batches;
      worker.published = worker.stats;
    }
    worker.idle = worker.queue.empty() && !pending;
  }
  worker.pipeline.Flush();
  std::lock_guard lock(worker.mutex);
  worker.published = worker.stats;
}

void SyslogWorkers::Handle(Worker& worker, const QueuedMessage& m) {
  SyslogRecord& row = worker.syslogRecord;
  switch (m.kind) {
    case MessageKind::Syslog:
      worker.parser.Parse(m.text, row);
      worker.pipeline.AddSyslog(row, m.address);
      return;
    case MessageKind::Journal:
      DecodeJournalEntry(m.text, worker.clock, row);
      worker.pipeline.AddSyslog(row, {});
      return;
    case MessageKind::W3cStart:
    case MessageKind::W3cLine:
      break;
  }
  std::unique_ptr<W3cParser>& parser = worker.w3c[m.address];
  if (!parser) parser = std::make_unique<W3cParser>(worker.clock);
  W3cRecord& entry = worker.w3cRecord;
  if (m.kind == MessageKind::W3cStart) {
    // A new file: its fields are those of the directives before where it is read from.
    parser->Reset();
    std::string_view rest = m.text;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      parser->Parse(rest.substr(0, end), entry);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return;
  }
  switch (parser->Parse(m.text, entry)) {
    case W3cParser::LineKind::Blank: ++worker.stats.blankLines; break;
    case W3cParser::LineKind::Directive: ++worker.stats.directiveLines; break;
    case W3cParser::LineKind::Entry: {
      const std::u16string file = lp::text::ToUtf16(std::filesystem::path(m.address).stem().string());
      worker.pipeline.AddW3c(entry, worker.pipeline.W3cServerName(entry, file));
      break;
    }
  }
}

void SyslogWorkers::Snapshot(Stats& stats) const {
  for (const auto& w : workers) {
    std::lock_guard lock(w->mutex);
    AddCounts(stats, w->published);
  }
}

void SyslogWorkers::Pause() {
  for (auto& w : workers) {
    std::lock_guard lock(w->mutex);
    w->pauseAsked = true;
    w->changed.notify_all();
  }
  for (auto& w : workers) {
    std::unique_lock lock(w->mutex);
    w->changed.wait(lock, [&] { return w->paused; });
  }
}

void SyslogWorkers::Resume() {
  workerOfSource.clear();  // the configuration may resolve sources otherwise now
  for (size_t i = 0; i < workers.size(); ++i) {
    engine.SyslogProcessor(i);
    workers[i]->pipeline.ConfigurationChanged();
  }
  for (auto& w : workers) {
    std::lock_guard lock(w->mutex);
    w->pauseAsked = false;
    w->changed.notify_all();
  }
}

void SyslogWorkers::Finish() {
  if (finished) return;
  finished = true;
  for (auto& w : workers) {
    std::lock_guard lock(w->mutex);
    w->finishing = true;
    w->changed.notify_all();
  }
  for (auto& w : workers) w->thread.join();
}

void SyslogWorkers::Count(Stats& stats) const {
  for (const auto& w : workers) AddCounts(stats, w->stats);
}

}  // namespace lp::host
