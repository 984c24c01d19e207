#include "pipeline/FileWorkers.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>

namespace lp::host {
namespace {

// A chunk is handed to the workers at this many lines or bytes.
constexpr size_t kChunkLines = 4096;
constexpr size_t kChunkBytes = 512u << 10;
// The owner of a line an earlier run stored: none, it is skipped.
constexpr uint16_t kStored = 0xFFFF;
// The owner of a W3C directive: none, it is no row.
constexpr uint16_t kNoRow = 0xFFFE;

}  // namespace

struct FileWorkers::Input {
  std::string key;  // empty: a stream
  int fd = -1;      // a duplicate, for the head hash of the marks
  StoredParts stored;
  std::u16string fileName;
  ~Input() {
    if (fd >= 0) close(fd);
  }
};

struct FileWorkers::Chunk {
  struct Line {
    size_t begin;
    size_t size;
    uint64_t end;
  };
  std::shared_ptr<const Input> input;
  std::string bytes;
  std::vector<Line> lines;
  size_t rows = 0;  // lines that are rows (not W3C directives)
  bool w3c = false;
  // W3C: the directives in force at its first line.
  std::shared_ptr<const W3cParser::Directives> directives;
  bool endOfInput = false;
  bool flush = false;
  // Filled by the worker that parses the chunk; `failed`: it could not be
  // parsed (out of memory), its lines are counted refused.
  bool failed = false;
  std::vector<SyslogRecord> records;
  std::vector<W3cRecord> w3cRecords;      // filled in place: their texts may view into them
  std::vector<uint16_t> servers;          // W3C: each entry's server, in serverNames
  std::vector<std::u16string> serverNames;
  std::vector<uint16_t> parts;
  std::vector<uint16_t> owners;  // the worker of each line, or kStored
  // Guarded by FileWorkers::mutex.
  enum class State { Waiting, Parsing, Parsed } state = State::Waiting;
  size_t left = 0;  // workers that have not taken it yet
};

struct FileWorkers::Worker {
  Worker(Engine& engine, AlertSink& sink, const PipelineOptions& options, size_t index_, size_t count_)
      : index(index_),
        count(count_),
        pipeline(std::make_unique<Pipeline>(engine, sink, stats, clock, options)),
        parser(clock),
        parts(options),
        w3c(clock),
        servers(options) {}

  const size_t index;
  const size_t count;
  LocalClock clock;  // its own: a clock caches the zone's offset
  Stats stats;
  // Ended by the worker's own thread once it is done: freeing the rows it
  // kept for its batches takes time, which the threads share that way.
  std::unique_ptr<Pipeline> pipeline;
  SyslogParser parser;
  ComputerParts parts;
  W3cParser w3c;
  ServerParts servers;
  std::shared_ptr<const Input> input;  // of the rows it hands over now
  std::unique_ptr<PartMark> mark;      // null: a stream
  uint64_t cursor = 0;                 // the number of the next chunk it takes
  std::thread thread;                  // last: starts once the members above exist
};

FileWorkers::FileWorkers(size_t count, Engine& engine_, AlertSink& sink, PipelineOptions options_)
    : engine(engine_), options(std::move(options_)), owners(count == 0 ? 1 : count) {
  if (count == 0) count = 1;
  for (size_t i = 0; i < count; ++i) {
    PipelineOptions own = options;
    own.syslogWorker = i;  // its processor is made with its first batch
    workers.push_back(std::make_unique<Worker>(engine, sink, own, i, count));
    Worker& worker = *workers.back();
    worker.pipeline->BeforeEachBatch([&worker] {
      if (worker.mark) worker.mark->Update();
    });
  }
  for (auto& w : workers) {
    Worker& worker = *w;
    worker.thread = std::thread([this, &worker] { Run(worker); });
  }
}

FileWorkers::~FileWorkers() { Finish(); }

void FileWorkers::BeginInput(const std::string& key, int fd, const StoredParts& stored, std::u16string fileName) {
  auto next = std::make_shared<Input>();
  next->key = key;
  if (!key.empty()) next->fd = dup(fd);
  if (!key.empty() && next->fd < 0) next->key.clear();  // no descriptor left: read, not marked
  next->stored = stored;
  next->fileName = std::move(fileName);
  input = std::move(next);
  directives.Reset();
  inForce = std::make_shared<const W3cParser::Directives>();
  directivesChanged = false;
}

FileWorkers::Chunk& FileWorkers::Filling(bool w3c) {
  if (current != nullptr && current->w3c != w3c) Push(false, false);
  if (current == nullptr) {
    current = std::make_shared<Chunk>();
    current->input = input;
    current->w3c = w3c;
    current->bytes.reserve(kChunkBytes + 4096);
    current->lines.reserve(kChunkLines);
    if (w3c && directivesChanged) {
      inForce = std::make_shared<const W3cParser::Directives>(directives.State());
      directivesChanged = false;
    }
    if (w3c) current->directives = inForce;
  }
  return *current;
}

void FileWorkers::Append(std::string_view line, uint64_t end) {
  if (current->lines.empty()) oldestPending = std::chrono::steady_clock::now();
  current->lines.push_back({current->bytes.size(), line.size(), end});
  current->bytes.append(line);
}

void FileWorkers::Add(std::string_view line, uint64_t end) {
  Chunk& chunk = Filling(false);
  Append(line, end);
  ++chunk.rows;
  if (chunk.lines.size() >= kChunkLines || chunk.bytes.size() >= kChunkBytes) Push(false, false);
}

void FileWorkers::AddW3c(std::string_view line, uint64_t end, bool directive) {
  Chunk& chunk = Filling(true);
  Append(line, end);
  if (directive) {
    // The chunks made from now on read on with it; this one reads it in turn.
    directives.Parse(line, directiveRecord);
    directivesChanged = true;
  } else {
    ++chunk.rows;
  }
  if (chunk.lines.size() >= kChunkLines || chunk.bytes.size() >= kChunkBytes) Push(false, false);
}

bool FileWorkers::HasPending() const { return current != nullptr && !current->lines.empty(); }

void FileWorkers::Flush() { Push(false, true); }

void FileWorkers::EndInput() {
  Push(true, false);
  input.reset();
}

void FileWorkers::Push(bool endOfInput, bool flush) {
  std::shared_ptr<Chunk> chunk = std::move(current);
  current.reset();
  if (chunk == nullptr) {
    if (!endOfInput && !flush) return;
    chunk = std::make_shared<Chunk>();
    chunk->input = input;
  }
  chunk->endOfInput = endOfInput;
  chunk->flush = flush;
  // Enough chunks for the workers to run apart by a few batches' rows (one
  // waiting for the archive holds the window's front), few enough to bound memory.
  const size_t mostChunks = 6 * workers.size() + 4;
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return window.size() < mostChunks; });
  chunk->left = workers.size();
  window.push_back(std::move(chunk));
  changed.notify_all();
}

void FileWorkers::Place(Chunk& chunk, size_t i, uint16_t part, const StoredParts* stored, uint64_t& skippedHere) {
  chunk.parts[i] = part;
  if (stored != nullptr && stored->Stored(chunk.lines[i].end, [part] { return part; })) {
    chunk.owners[i] = kStored;
    ++skippedHere;
  } else {
    chunk.owners[i] = static_cast<uint16_t>(owners.Of(part));
  }
}

void FileWorkers::Parse(Worker& worker, Chunk& chunk) {
  if (chunk.w3c) return ParseW3c(worker, chunk);
  const size_t count = chunk.lines.size();
  chunk.records.resize(count);
  chunk.parts.resize(count);
  chunk.owners.resize(count);
  const StoredParts* stored = chunk.input != nullptr && !chunk.input->key.empty() ? &chunk.input->stored : nullptr;
  uint64_t skippedHere = 0;
  for (size_t i = 0; i < count; ++i) {
    const Chunk::Line& line = chunk.lines[i];
    if (stored != nullptr && line.end <= stored->Plain()) {
      chunk.owners[i] = kStored;
      ++skippedHere;
      continue;
    }
    worker.parser.Parse(std::string_view(chunk.bytes).substr(line.begin, line.size), chunk.records[i]);
    Place(chunk, i, worker.parts.Of(chunk.records[i]), stored, skippedHere);
  }
  skipped += skippedHere;
}

void FileWorkers::ParseW3c(Worker& worker, Chunk& chunk) {
  const size_t count = chunk.lines.size();
  chunk.w3cRecords = std::vector<W3cRecord>(count);
  chunk.servers.resize(count);
  chunk.parts.resize(count);
  chunk.owners.resize(count);
  static const std::u16string kNoName;
  const std::u16string& fileName = chunk.input != nullptr ? chunk.input->fileName : kNoName;
  const StoredParts* stored = chunk.input != nullptr && !chunk.input->key.empty() ? &chunk.input->stored : nullptr;
  if (chunk.directives != nullptr) {
    worker.w3c.Restore(*chunk.directives);
  } else {
    worker.w3c.Reset();
  }
  uint64_t skippedHere = 0;
  size_t lastServer = 0;
  for (size_t i = 0; i < count; ++i) {
    const Chunk::Line& line = chunk.lines[i];
    W3cRecord& record = chunk.w3cRecords[i];
    if (worker.w3c.Parse(std::string_view(chunk.bytes).substr(line.begin, line.size), record) !=
        W3cParser::LineKind::Entry) {
      chunk.owners[i] = kNoRow;
      continue;
    }
    const ServerParts::Server& server = worker.servers.Of(record, fileName);
    if (lastServer >= chunk.serverNames.size() || chunk.serverNames[lastServer] != server.name) {
      lastServer = static_cast<size_t>(std::find(chunk.serverNames.begin(), chunk.serverNames.end(), server.name) -
                                       chunk.serverNames.begin());
      if (lastServer == chunk.serverNames.size()) chunk.serverNames.push_back(server.name);
    }
    chunk.servers[i] = static_cast<uint16_t>(lastServer);
    Place(chunk, i, server.part, stored, skippedHere);
  }
  skipped += skippedHere;
}

std::shared_ptr<FileWorkers::Chunk> FileWorkers::Next(Worker& worker) {
  std::unique_lock lock(mutex);
  while (true) {
    const size_t at = static_cast<size_t>(worker.cursor - firstChunk);
    if (at < window.size()) {
      if (window[at]->state == Chunk::State::Parsed) return window[at];
      // Not parsed yet: parse the oldest chunk that waits for it meanwhile.
      std::shared_ptr<Chunk> waiting;
      for (size_t i = at; i < window.size() && waiting == nullptr; ++i) {
        if (window[i]->state == Chunk::State::Waiting) waiting = window[i];
      }
      if (waiting != nullptr) {
        waiting->state = Chunk::State::Parsing;
        lock.unlock();
        try {
          Parse(worker, *waiting);
        } catch (const std::exception& error) {
          waiting->failed = true;
          Refused(worker, waiting->rows, error);
        }
        lock.lock();
        waiting->state = Chunk::State::Parsed;
        changed.notify_all();
        continue;
      }
    } else if (finishing) {
      return nullptr;
    }
    changed.wait(lock);
  }
}

void FileWorkers::Take(Worker& worker, Chunk& chunk) {
  if (chunk.input != worker.input) {
    worker.input = chunk.input;
    worker.mark.reset();
    if (worker.input != nullptr && !worker.input->key.empty()) {
      worker.mark = std::make_unique<PartMark>(worker.input->key, worker.input->fd, worker.index, worker.count,
                                               worker.input->stored);
    }
    lp::archive::SetInputMark(worker.mark ? worker.mark->Mark() : nullptr);
  }
  const size_t count = chunk.failed ? 0 : chunk.lines.size();
  size_t i = 0;
  try {
    for (; i < count; ++i) {
      if (chunk.owners[i] != worker.index) continue;
      if (chunk.w3c) {
        const std::u16string& server = chunk.serverNames[chunk.servers[i]];
        worker.pipeline->NextW3cServer(server);
        if (worker.mark) worker.mark->RowEndsAt(chunk.parts[i], chunk.lines[i].end);
        worker.pipeline->AddW3c(chunk.w3cRecords[i], server);
      } else {
        if (worker.mark) worker.mark->RowEndsAt(chunk.parts[i], chunk.lines[i].end);
        worker.pipeline->AddSyslog(chunk.records[i], {});
      }
    }
    if (chunk.endOfInput || chunk.flush) worker.pipeline->Flush();
  } catch (const std::exception& error) {
    // Out of memory: this worker's rows of the chunk from here on are not
    // judged nor stored, and said so; the run goes on and fails at its end.
    size_t left = 0;
    for (; i < count; ++i) left += chunk.owners[i] == worker.index ? 1 : 0;
    Refused(worker, left, error);
  }
  if (chunk.endOfInput) {
    lp::archive::SetInputMark(nullptr);
    worker.mark.reset();
    worker.input.reset();
  }
}

void FileWorkers::Refused(Worker& worker, size_t rows, const std::exception& error) {
  worker.stats.rowsRefused += rows;
  std::lock_guard lock(mutex);
  if (!refusalSaid) std::cerr << "logicprocessor: an engine thread: " << error.what() << "; rows refused\n";
  refusalSaid = true;
}

void FileWorkers::Done(Worker& worker) {
  std::lock_guard lock(mutex);
  const size_t at = static_cast<size_t>(worker.cursor - firstChunk);
  --window[at]->left;
  ++worker.cursor;
  while (!window.empty() && window.front()->left == 0) {
    window.pop_front();
    ++firstChunk;
  }
  changed.notify_all();
}

void FileWorkers::Run(Worker& worker) {
  while (std::shared_ptr<Chunk> chunk = Next(worker)) {
    Take(worker, *chunk);
    Done(worker);
  }
  worker.pipeline->Flush();
  worker.pipeline.reset();
  lp::archive::SetInputMark(nullptr);
}

void FileWorkers::Finish() {
  if (finished) return;
  finished = true;
  if (current != nullptr) Push(false, true);
  {
    std::lock_guard lock(mutex);
    finishing = true;
    changed.notify_all();
  }
  for (auto& w : workers) w->thread.join();
}

void FileWorkers::Count(Stats& stats) const {
  for (const auto& w : workers) AddCounts(stats, w->stats);
}

}  // namespace lp::host
