// `process` on several engine threads. The calling thread reads the lines of
// the inputs into chunks of a few thousand lines; the workers parse the
// chunks (each takes the oldest chunk no one is parsing yet when the one it
// needs is not ready), find each line's part by its resolved computer and
// the part's worker (pipeline/InputParts.h) and then each worker hands the rows of its parts,
// in the order of the input, to a syslog processor of its own
// (Engine::SyslogProcessor(i)), or to the W3C processors of the web servers
// of its parts. So each computer's rows reach one processor in order (its
// thresholds stay exact, its alerts and commands keep their order), and what
// each worker stored of a file is marked per part in the same transaction as
// its rows. Stores of several workers that meet go into one transaction of
// the archive (each worker goes on once it has committed).
// A W3C file's directives say how the entries after them are read: the
// calling thread reads its directives as it splits the file, and each chunk
// carries those in force at its start; the worker that parses the chunk
// reads its lines from there, directives included.
//
// Driven by one thread: BeginInput, Add, Flush, EndInput for each input in
// turn, then Finish. Count adds the workers' figures after Finish.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Engine.h"
#include "Pipeline.h"
#include "Summary.h"
#include "parse/W3cParser.h"
#include "pipeline/InputParts.h"

namespace lp::host {

class FileWorkers {
 public:
  // `count` workers (at least 1).
  FileWorkers(size_t count, Engine& engine, AlertSink& sink, PipelineOptions options);
  ~FileWorkers();
  FileWorkers(const FileWorkers&) = delete;
  FileWorkers& operator=(const FileWorkers&) = delete;

  // The lines added from now on come from the file the archive knows as
  // `key` (InputKey), open as `fd` (duplicated: the caller may close it), of
  // which earlier runs stored `stored`. An empty key: a stream, never marked.
  // `fileName` names the web server of W3C entries that name none.
  void BeginInput(const std::string& key, int fd, const StoredParts& stored, std::u16string fileName = {});
  // One syslog line (not blank) of the input, whose line ends at byte `end`.
  void Add(std::string_view line, uint64_t end);
  // One line of a W3C input, not blank: a directive, or an entry.
  void AddW3c(std::string_view line, uint64_t end, bool directive);
  // Every row added so far goes to the engine (a stream that pauses).
  void Flush();
  // The input's rows go to the engine; its marks are final once they are stored.
  void EndInput();
  // Whether lines were added since the last Flush or EndInput, and since when.
  bool HasPending() const;
  std::chrono::steady_clock::time_point OldestPending() const { return oldestPending; }

  // Hands everything to the engine and ends the threads.
  void Finish();
  // Adds the workers' figures to `stats` (after Finish).
  void Count(Stats& stats) const;
  // Lines skipped since an earlier run had stored them.
  uint64_t SkippedLines() const { return skipped.load(); }

 private:
  struct Input;
  struct Chunk;
  struct Worker;
  void Push(bool endOfInput, bool flush);
  // The chunk being filled, made for lines of the kind given when there is none.
  Chunk& Filling(bool w3c);
  void Append(std::string_view line, uint64_t end);
  std::shared_ptr<Chunk> Next(Worker& worker);
  void Parse(Worker& worker, Chunk& chunk);
  void ParseW3c(Worker& worker, Chunk& chunk);
  // Line `i` of the chunk, of `part`: skipped when an earlier run stored it
  // (counted in `skippedHere`), else its engine thread's.
  void Place(Chunk& chunk, size_t i, uint16_t part, const StoredParts* stored, uint64_t& skippedHere);
  void Take(Worker& worker, Chunk& chunk);
  // `rows` of `worker` cannot be handed over: counted refused, said once.
  void Refused(Worker& worker, size_t rows, const std::exception& error);
  void Done(Worker& worker);
  void Run(Worker& worker);

  Engine& engine;
  PipelineOptions options;
  std::shared_ptr<const Input> input;  // the input being read
  std::shared_ptr<Chunk> current;  // being filled
  // The directives of the W3C input read so far, and as the chunks get them.
  LocalClock directivesClock;
  W3cParser directives{directivesClock};
  W3cRecord directiveRecord;  // unused: directives fill none
  std::shared_ptr<const W3cParser::Directives> inForce;
  bool directivesChanged = false;
  std::chrono::steady_clock::time_point oldestPending{};
  std::atomic<uint64_t> skipped{0};
  PartOwners owners;
  std::vector<std::unique_ptr<Worker>> workers;
  mutable std::mutex mutex;  // guards the window, firstChunk, finishing and each chunk's state
  std::condition_variable changed;
  std::deque<std::shared_ptr<Chunk>> window;  // chunks some worker has not taken yet
  uint64_t firstChunk = 0;  // the number of window.front()
  bool finishing = false;
  bool refusalSaid = false;
  bool finished = false;
};

}  // namespace lp::host
