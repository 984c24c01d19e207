#include "pipeline/SyslogWorkers.h"

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "logicprocessor/common/Utf.h"
#include "parse/JournalEntry.h"

namespace lp::host {
namespace {

using Clock = std::chrono::steady_clock;

// What the window holds: chunks enough for the threads to run apart (a
// thread waiting for its store holds the window's front while the others
// take their rows of the chunks behind it); and, with the chunk the
// dispatcher holds while it waits for room, kHeldBytes for each thread to
// take (its rows, and those not parsed yet), as each thread's own queue held
// before: what waits for a thread that cannot go on waits in the service's
// queue, within its limits (with --queue-durable, that bounds what SIGKILL
// loses of what the engine had taken).
constexpr size_t kHeldBytes = 1u << 20;
size_t WindowChunks(size_t threads) { return 6 * threads + 4; }
size_t WindowBytes() { return kHeldBytes - SyslogWorkers::kChunkBytes; }
// The most text of a batch grown beyond --batch rows.
constexpr size_t kGrownBatchBytes = 512u << 10;

// How far a batch grows beyond --batch rows while messages wait (BatchDue).
constexpr size_t kBatchGrowth = 10;

}  // namespace

struct SyslogWorkers::Worker {
  Worker(Engine& engine, AlertSink& sink, const PipelineOptions& options, size_t index_)
      : index(index_), pipeline(engine, sink, stats, clock, options), parser(clock), parts(options) {}

  const size_t index;
  LocalClock clock;  // its own: a clock caches the zone's offset
  Stats stats;
  Pipeline pipeline;
  // For the chunks this thread parses, whoever's rows they hold.
  SyslogParser parser;
  ComputerParts parts;
  // The fields of each followed W3C file, by path (the first thread's alone).
  std::unordered_map<std::string, std::unique_ptr<W3cParser>> w3c;
  W3cRecord w3cRecord;
  mutable std::mutex publishedLock;  // guards published
  Stats published;  // `stats` as of the last batch, for Snapshot
  uint64_t publishedBatches = 0;
  std::thread thread;  // last: starts once the members above exist
};

SyslogWorkers::SyslogWorkers(size_t count, Engine& engine_, AlertSink& sink, PipelineOptions options_,
                             std::chrono::milliseconds batchWait_)
    : engine(engine_), options(std::move(options_)), batchWait(batchWait_), owners(count == 0 ? 1 : count),
      window(count == 0 ? 1 : count, WindowChunks(count), WindowBytes(),
             [this](Chunk& chunk, size_t worker, std::vector<size_t>& bytesOf) { Prepare(chunk, worker, bytesOf); }) {
  if (count == 0) count = 1;
  for (size_t i = 0; i < count; ++i) {
    PipelineOptions own = options;
    own.syslogWorker = i;
    own.batchSize = options.batchSize * kBatchGrowth;
    // Grown, a batch holds little text: a thread waiting for its store holds
    // about what it held before batches grew.
    own.batchBytes = std::min(options.batchBytes, std::max(kGrownBatchBytes, options.batchSize * 256));
    engine.SyslogProcessor(i);
    workers.push_back(std::make_unique<Worker>(engine, sink, own, i));
  }
  for (auto& w : workers) {
    Worker& worker = *w;
    worker.thread = std::thread([this, &worker] { Run(worker); });
  }
}

SyslogWorkers::~SyslogWorkers() { Finish(); }

void SyslogWorkers::Add(MessageBatch&& messages) {
  if (messages.Empty()) return;
  auto chunk = std::make_shared<Chunk>();
  chunk->messages = std::move(messages);
  const size_t bytes = chunk->messages.Bytes();
  window.Push(std::move(chunk), bytes);
}

// Parses each message of the chunk and finds its thread. W3C lines are
// parsed by the first thread as it takes them: a file's fields change with
// its directives.
void SyslogWorkers::Prepare(Chunk& chunk, size_t worker, std::vector<size_t>& bytesOf) {
  Worker& self = *workers[worker];
  const size_t count = chunk.messages.Size();
  chunk.records.resize(count);
  chunk.owners.assign(count, 0);
  for (size_t i = 0; i < count; ++i) {
    SyslogRecord& record = chunk.records[i];
    std::string_view address = chunk.messages.Address(i);
    const size_t bytes = chunk.messages.Text(i).size() + address.size();
    switch (chunk.messages.Kind(i)) {
      case MessageKind::W3cStart:
      case MessageKind::W3cLine:
        bytesOf[0] += bytes;
        continue;
      case MessageKind::Journal:
        DecodeJournalEntry(chunk.messages.Text(i), self.clock, record);
        address = {};
        break;
      case MessageKind::Syslog:
        self.parser.Parse(chunk.messages.Text(i), record);
        break;
    }
    if (workers.size() > 1) chunk.owners[i] = static_cast<uint16_t>(owners.Of(self.parts.Of(record, address)));
    bytesOf[chunk.owners[i]] += bytes;
  }
}

void SyslogWorkers::Run(Worker& worker) {
  std::shared_ptr<Chunk> chunk;
  std::exception_ptr failure;
  const auto publish = [&worker] {
    if (worker.stats.batches == worker.publishedBatches) return;
    worker.publishedBatches = worker.stats.batches;
    std::lock_guard lock(worker.publishedLock);
    worker.published = worker.stats;
  };
  while (true) {
    const bool pending = worker.pipeline.HasPending();
    const Clock::time_point until =
        pending ? worker.pipeline.OldestPending() + batchWait : Clock::now() + std::chrono::hours(1);
    switch (window.Next(worker.index, until, chunk, failure)) {
      case ChunkWindow<Chunk>::Event::Ready:
        if (failure != nullptr) {
          // The chunk could not be parsed: its messages are counted once, by the first thread.
          if (worker.index == 0) Refused(worker, chunk->messages.Size(), failure);
        } else {
          Take(worker, *chunk);
        }
        chunk.reset();  // the window frees it once every thread is done
        if (BatchDue(worker)) worker.pipeline.Flush();
        window.Done(worker.index, worker.pipeline.HasPending());
        break;
      case ChunkWindow<Chunk>::Event::Timeout:
        worker.pipeline.Flush();
        window.Holding(worker.index, false);
        break;
      case ChunkWindow<Chunk>::Event::Pause:
        worker.pipeline.Flush();
        publish();
        window.Paused(worker.index);
        continue;
      case ChunkWindow<Chunk>::Event::End:
        worker.pipeline.Flush();
        std::lock_guard lock(worker.publishedLock);
        worker.published = worker.stats;
        return;
    }
    publish();
  }
}

// A batch goes once its oldest row has waited batchWait, or once it holds
// --batch rows and no more messages wait for this thread; while they wait,
// it grows up to kBatchGrowth times that (the pipeline hands it over then),
// so that a thread behind the senders stores fewer, larger batches.
bool SyslogWorkers::BatchDue(Worker& worker) const {
  if (!worker.pipeline.HasPending()) return false;
  if (Clock::now() - worker.pipeline.OldestPending() >= batchWait) return true;
  return worker.pipeline.PendingRows() >= options.batchSize && !window.MoreWaiting(worker.index);
}

void SyslogWorkers::Take(Worker& worker, const Chunk& chunk) {
  const size_t count = chunk.messages.Size();
  size_t i = 0;
  try {
    for (; i < count; ++i) {
      if (chunk.owners[i] == worker.index) Handle(worker, chunk, i);
    }
  } catch (...) {
    // Out of memory: this thread's rows of the chunk from here on are not
    // judged nor stored, and said so; the run goes on and fails at its end.
    size_t left = 0;
    for (; i < count; ++i) left += chunk.owners[i] == worker.index ? 1 : 0;
    Refused(worker, left, std::current_exception());
  }
}

void SyslogWorkers::Refused(Worker& worker, size_t rows, const std::exception_ptr& error) {
  worker.stats.rowsRefused += rows;
  std::string what = "an unknown failure";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::lock_guard lock(refusalLock);
  if (!refusalSaid) std::cerr << "logicprocessor: an engine thread: " << what << "; rows refused" << std::endl;
  refusalSaid = true;
}

void SyslogWorkers::Handle(Worker& worker, const Chunk& chunk, size_t i) {
  const MessageKind kind = chunk.messages.Kind(i);
  const std::string_view text = chunk.messages.Text(i);
  const std::string_view address = chunk.messages.Address(i);
  switch (kind) {
    case MessageKind::Syslog:
      worker.pipeline.AddSyslog(chunk.records[i], address);
      return;
    case MessageKind::Journal:
      worker.pipeline.AddSyslog(chunk.records[i], {});
      return;
    case MessageKind::W3cStart:
    case MessageKind::W3cLine:
      break;
  }
  std::unique_ptr<W3cParser>& parser = worker.w3c[std::string(address)];
  if (!parser) parser = std::make_unique<W3cParser>(worker.clock);
  W3cRecord& entry = worker.w3cRecord;
  if (kind == MessageKind::W3cStart) {
    // A new file: its fields are those of the directives before where it is read from.
    parser->Reset();
    std::string_view rest = text;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      parser->Parse(rest.substr(0, end), entry);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return;
  }
  switch (parser->Parse(text, entry)) {
    case W3cParser::LineKind::Blank: ++worker.stats.blankLines; break;
    case W3cParser::LineKind::Directive: ++worker.stats.directiveLines; break;
    case W3cParser::LineKind::Entry: {
      const std::u16string file = lp::text::ToUtf16(std::filesystem::path(address).stem().string());
      worker.pipeline.AddW3c(entry, worker.pipeline.W3cServerName(entry, file));
      break;
    }
  }
}

void SyslogWorkers::Snapshot(Stats& stats) const {
  for (const auto& w : workers) {
    std::lock_guard lock(w->publishedLock);
    AddCounts(stats, w->published);
  }
}

void SyslogWorkers::Pause() { window.Pause(); }

void SyslogWorkers::Resume() {
  for (size_t i = 0; i < workers.size(); ++i) {
    engine.SyslogProcessor(i);
    workers[i]->pipeline.ConfigurationChanged();
    // The configuration may resolve sources to other computers now.
    workers[i]->parts = ComputerParts(options);
  }
  window.Resume();
}

void SyslogWorkers::Finish() {
  if (finished) return;
  finished = true;
  window.Close();
  for (auto& w : workers) w->thread.join();
}

void SyslogWorkers::Count(Stats& stats) const {
  for (const auto& w : workers) AddCounts(stats, w->stats);
}

}  // namespace lp::host
