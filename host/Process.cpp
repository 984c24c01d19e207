// `logicprocessor process`: log files (or standard input) through the engine.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>

#include "AlertFile.h"
#include "Commands.h"
#include "DeliveryRun.h"
#include "Engine.h"
#include "InputPositions.h"
#include "Pipeline.h"
#include "RunEnd.h"
#include "Progress.h"
#include "Summary.h"
#include "logicprocessor/archive/Archive.h"
#include "logicprocessor/common/Utf.h"
#include "parse/LineReader.h"
#include "parse/SyslogParser.h"
#include "parse/Time.h"
#include "pipeline/FileWorkers.h"
#include "pipeline/InputParts.h"

namespace lp::host {
namespace {

namespace fs = std::filesystem;

// Set by SIGINT or SIGTERM: reading stops, the rows read so far are handed to
// the engine and the run ends as usual (summary included).
volatile std::sig_atomic_t stopRequested = 0;

extern "C" void RequestStop(int) { stopRequested = 1; }

bool IsBlank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// "#Software:", "#Fields:", "#Date:": the first line of a W3C file. A
// Markdown heading ("# Title") or a shell comment is no directive.
bool IsW3cDirective(std::string_view line) {
  if (line.size() < 3 || line[0] != '#') return false;
  size_t i = 1;
  while (i < line.size() && (std::isalpha(static_cast<unsigned char>(line[i])) || line[i] == '-')) ++i;
  return i > 1 && i < line.size() && line[i] == ':';
}

// Files the product writes itself, never read back as input when a folder is given.
bool IsProductOutput(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::string ext = path.extension().string();
  return (name.rfind("LogicProcessor", 0) == 0 && ext == ".csv") || ext == ".db" ||
         name.ends_with("-journal") || name.ends_with("-wal") || name.ends_with("-shm");
}

// Whether a file found in a folder is a log of `kind`: its first line that is
// not blank is a W3C directive or a syslog line (a configuration file, a
// README or a script beside the logs is neither). An empty file is read (it
// gives nothing).
bool LooksLikeLog(const fs::path& path, InputKind kind) {
  std::ifstream in(path, std::ios::binary);
  std::string head(64 * 1024, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  std::string_view rest = head;
  if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);  // a byte order mark
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!IsBlank(line)) {
      if (IsW3cDirective(line)) return kind != InputKind::Syslog;
      static LocalClock clock;
      SyslogParser parser(clock);
      SyslogRecord record;
      parser.Parse(line, record);
      return record.format != SyslogFormat::NotParsed && kind != InputKind::W3c;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return true;
}

// The files of folder `input` and of its subfolders that look like logs of
// `kind`, sorted; the others are named on standard error and left out. A
// subfolder that cannot be read is reported and left out (`ok` false); the
// others are still read.
std::vector<std::string> FilesOfFolder(const std::string& input, InputKind kind, bool& ok) {
  std::vector<std::string> inside;
  std::error_code error;
  fs::recursive_directory_iterator it(input, error);
  const fs::recursive_directory_iterator end;
  for (; !error && it != end; it.increment(error)) {
    const fs::directory_entry& entry = *it;
    std::error_code ignored;
    if (entry.is_directory(ignored)) {
      if (faccessat(AT_FDCWD, entry.path().c_str(), R_OK | X_OK, AT_EACCESS) != 0) {
        std::cerr << "logicprocessor: " << entry.path().string() << ": " << std::strerror(errno)
                  << " (the folder is not read)\n";
        ok = false;
        it.disable_recursion_pending();
      }
    } else if (entry.is_regular_file(ignored) && !IsProductOutput(entry.path())) {
      if (LooksLikeLog(entry.path(), kind)) {
        inside.push_back(entry.path().string());
      } else {
        std::cerr << "logicprocessor: " << entry.path().string() << ": not read, it does not look like a "
                  << (kind == InputKind::W3c ? "W3C log" : kind == InputKind::Syslog ? "syslog log" : "log")
                  << " (name it on the command line to read it)\n";
      }
    }
  }
  if (error) {
    std::cerr << "logicprocessor: " << input << ": " << error.message() << "\n";
    ok = false;
  }
  std::sort(inside.begin(), inside.end());
  return inside;
}

// Files named on the command line, folders expanded into their files.
std::vector<std::string> ExpandInputs(const std::vector<std::string>& inputs, InputKind kind, bool& ok) {
  std::vector<std::string> files;
  for (const std::string& input : inputs) {
    std::error_code ignored;  // a path that is not there is reported when it is read
    if (input != "-" && fs::is_directory(input, ignored)) {
      std::vector<std::string> inside = FilesOfFolder(input, kind, ok);
      files.insert(files.end(), inside.begin(), inside.end());
    } else {
      files.push_back(input);
    }
  }
  if (files.empty()) files.push_back("-");
  return files;
}

class InputProcessor {
 public:
  // `workers`: the engine threads; null: this thread.
  InputProcessor(Pipeline& pipeline, FileWorkers* workers, const PipelineOptions& options, Stats& stats,
                 LocalClock& clock, Progress& progress, const ProcessArguments& args)
      : pipeline(pipeline), workers(workers), stats(stats), progress(progress), kind(args.kind),
        batchMilliseconds(args.batchMilliseconds), restart(args.restart), databaseUrl(DatabaseUrl()),
        syslog(clock), w3c(clock), parts(options) {}

  // Lines of files an earlier run had stored, skipped.
  uint64_t SkippedLines() const { return skippedLines; }

  // Reads one input to its end; false on a read error (what was read is kept).
  bool Read(const std::string& name) {
    int fd = STDIN_FILENO;
    if (name != "-") {
      fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        std::cerr << "logicprocessor: " << name << ": " << std::strerror(errno) << "\n";
        return false;
      }
    }
    const std::u16string fileName =
        name == "-" ? u"stdin" : lp::text::ToUtf16(fs::path(name).stem().string());
    InputKind fileKind = kind;
    w3c.Reset();
    std::optional<InputPosition> position;
    struct stat info {};
    if (fd != STDIN_FILENO && fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
      position.emplace(name, fd, databaseUrl, restart);
    }
    const uint64_t storedUntil = position ? position->StoredOffset() : 0;
    // What a run on several threads stored, per computer, past the file's own mark.
    StoredParts stored;
    if (position) stored.Load(databaseUrl, InputKey(name), fd, storedUntil, restart);
    if (storedUntil > 0 || stored.BeyondPlain()) {
      std::cerr << "logicprocessor: " << name << ": going on after byte " << storedUntil
                << (stored.BeyondPlain() ? " (further for some computers)" : "")
                << ", where an earlier run stored it to (--restart reads it from the start)\n";
    }
    if (workers != nullptr) workers->BeginInput(position ? InputKey(name) : std::string(), fd, stored, fileName);
    pipeline.MarkInput(position ? &*position : nullptr);
    LineReader reader(fd);
    std::string_view line;
    SyslogRecord syslogRecord;
    W3cRecord w3cRecord;
    std::u16string server;
    reader.StopWhen(&stopRequested);
    FlushWhenIdle(reader);
    while (reader.Next(line)) {
      ++stats.linesRead;
      if (reader.LastLineCut()) ++stats.cutLines;
      progress.Update(stats, bytesBefore + reader.BytesRead());
      if (fileKind == InputKind::Auto) {
        if (IsBlank(line)) {
          ++stats.blankLines;
          continue;
        }
        fileKind = IsW3cDirective(line) ? InputKind::W3c : InputKind::Syslog;
      }
      if (fileKind == InputKind::Syslog) {
        if (IsBlank(line)) {
          ++stats.blankLines;
          continue;
        }
        TakeSyslogLine(line, reader.LineEnd(), storedUntil, stored, syslogRecord);
        continue;
      }
      TakeW3cLine(line, reader.LineEnd(), storedUntil, stored, w3cRecord, fileName);
    }
    if (position) {
      pipeline.Flush();  // each batch holds rows of one file, so its mark says how far that file went
      pipeline.MarkInput(nullptr);
    }
    if (workers != nullptr) workers->EndInput();
    bytesBefore += reader.BytesRead();
    stats.bytesRead = bytesBefore;
    const int error = reader.Error();
    if (fd != STDIN_FILENO) close(fd);
    if (error != 0) {
      std::cerr << "logicprocessor: " << name << ": " << std::strerror(error) << "\n";
      return false;
    }
    return true;
  }

 private:
  // A pipe that pauses (`tail -F file | logicprocessor process -`): the rows
  // read so far go to the engine once the oldest has waited --batch-ms.
  void FlushWhenIdle(LineReader& reader) {
    reader.WhenIdle(
        [&] {
          const bool threaded = workers != nullptr && workers->HasPending();
          if (!pipeline.HasPending() && !threaded) return -1;
          auto oldest = pipeline.HasPending() ? pipeline.OldestPending() : workers->OldestPending();
          if (threaded) oldest = std::min(oldest, workers->OldestPending());
          const auto due = oldest + std::chrono::milliseconds(batchMilliseconds);
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
          return left.count() < 0 ? 0 : static_cast<int>(left.count());
        },
        [&] {
          pipeline.Flush();
          if (workers != nullptr && workers->HasPending()) workers->Flush();
        });
  }

  // A syslog line that ends at byte `end` of its file: skipped when an
  // earlier run stored it, else to the engine threads or to this thread's
  // pipeline.
  void TakeSyslogLine(std::string_view line, uint64_t end, uint64_t storedUntil, const StoredParts& stored,
                      SyslogRecord& record) {
    if (end <= storedUntil) {
      ++skippedLines;
      return;
    }
    if (workers != nullptr) {
      workers->Add(line, end);
      return;
    }
    syslog.Parse(line, record);
    if (stored.BeyondPlain() && stored.Stored(end, [&] { return parts.Of(record); })) {
      ++skippedLines;
      return;
    }
    pipeline.NextRowEndsAt(end);
    pipeline.AddSyslog(record, {});
  }

  // A W3C line; directives are read again in every file: they say what the
  // fields are. An entry an earlier run stored is skipped, else it goes to
  // the engine threads (with the directives) or to this thread's pipeline.
  void TakeW3cLine(std::string_view line, uint64_t end, uint64_t storedUntil, const StoredParts& stored,
                   W3cRecord& record, const std::u16string& fileName) {
    if (workers != nullptr) {
      switch (W3cParser::KindOf(line)) {
        case W3cParser::LineKind::Blank: ++stats.blankLines; return;
        case W3cParser::LineKind::Directive:
          ++stats.directiveLines;
          workers->AddW3c(line, end, true);
          return;
        case W3cParser::LineKind::Entry:
          if (end <= storedUntil) {
            ++skippedLines;
          } else {
            workers->AddW3c(line, end, false);
          }
          return;
      }
    }
    switch (w3c.Parse(line, record)) {
      case W3cParser::LineKind::Blank: ++stats.blankLines; break;
      case W3cParser::LineKind::Directive: ++stats.directiveLines; break;
      case W3cParser::LineKind::Entry: {
        if (end <= storedUntil) {
          ++skippedLines;
          break;
        }
        std::u16string server = pipeline.W3cServerName(record, fileName);
        if (stored.BeyondPlain() && stored.Stored(end, [&] { return PartOfComputer(server); })) {
          ++skippedLines;
          break;
        }
        pipeline.NextRowEndsAt(end);
        pipeline.AddW3c(record, server);
        break;
      }
    }
  }

  Pipeline& pipeline;
  FileWorkers* workers;
  Stats& stats;
  Progress& progress;
  InputKind kind;
  int batchMilliseconds;
  bool restart;
  std::string databaseUrl;
  uint64_t skippedLines = 0;
  SyslogParser syslog;
  W3cParser w3c;
  ComputerParts parts;
  uint64_t bytesBefore = 0;
};

// The bytes of the files to read, for the progress bar (standard input counts nothing).
uint64_t TotalBytes(const std::vector<std::string>& files) {
  uint64_t total = 0;
  for (const std::string& f : files) {
    std::error_code error;
    if (f != "-") total += fs::file_size(f, error);
  }
  return total;
}

// SIGINT and SIGTERM end the reading; what was read is still processed.
void StopOnSignals() {
  struct sigaction stop {};
  stop.sa_handler = RequestStop;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
}

}  // namespace

int RunProcess(const ProcessArguments& args) {
  if (!LoadConfigurationOrReport(args.config)) return 2;
  bool ok = true;
  const std::vector<std::string> files = ExpandInputs(args.inputs, args.kind, ok);
  const uint64_t totalBytes = TotalBytes(files);

  std::unique_ptr<AlertFile> alertFile;
  if (!args.alerts.empty() && args.alerts != "-") {
    std::string error;
    alertFile = AlertFile::Open(args.alerts, AlertFile::Replace::AtEnd, files, DatabaseUrl(), LogDirectory(), error);
    if (!alertFile) {
      std::cerr << "logicprocessor: " << error << "\n";
      return 2;
    }
  }
  // A slow reader of the alerts holds the run back; one that stalls while
  // the run is being stopped loses the alerts that do not fit (counted).
  AlertSink sink(alertFile ? alertFile->Stream() : stdout, 64u << 20, [] { return stopRequested == 0; });
  Stats stats;
  LocalClock clock;
  Progress progress(args.progress, totalBytes);
  uint64_t skippedLines = 0;
  RunDelivery delivery;
  {
    // A PostgreSQL archive stores the engine threads' batches on as many connections.
    lp::archive::Options archiveOptions;
    archiveOptions.connections = args.threads;
    lp::archive::SetDefaultOptions(archiveOptions);
    Engine engine(args.templates != nullptr ? *args.templates : DefaultTemplates(), args.w3cProcessors);
    PipelineOptions options;
    options.batchSize = args.batch;
    options.defaultSource = lp::text::ToUtf16(args.computer.empty() ? LocalHostName() : args.computer);
    options.w3cComputer = lp::text::ToUtf16(args.computer);
    options.delivery = delivery.Service();
    options.alertFormat = args.alertFormat;
    options.queueStores = !args.waitForStore;
    Pipeline pipeline(engine, sink, stats, clock, options);
    std::unique_ptr<FileWorkers> workers;
    if (args.threads > 1) workers = std::make_unique<FileWorkers>(args.threads, engine, sink, options);
    InputProcessor reader(pipeline, workers.get(), options, stats, clock, progress, args);
    StopOnSignals();
    try {
      for (const std::string& f : files) {
        if (stopRequested) break;
        ok = reader.Read(f) && ok;
      }
    } catch (const std::bad_alloc&) {
      // What was read still goes to the archive and the summary is printed.
      std::cerr << "logicprocessor: out of memory: reading stops; the rows read so far are processed\n";
      ok = false;
    }
    pipeline.Flush();
    if (workers != nullptr) {
      workers->Finish();
      workers->Count(stats);
      skippedLines += workers->SkippedLines();
    }
    progress.Finish();
    skippedLines += reader.SkippedLines();
  }  // the engine ends here: every store is done before the summary
  delivery.Finish();
  CollectComputerTotals(stats);
  if (stopRequested) std::cerr << "logicprocessor: stopped by a signal; the lines read so far were processed\n";
  const bool alertsWritten = sink.Finish(stopRequested ? std::chrono::seconds(2) : std::chrono::hours(24 * 365));
  // The alert file is put in place once its writer is done with it.
  std::string alertError;
  if (alertsWritten && alertFile && !alertFile->Finish(alertError)) {
    std::cerr << "logicprocessor: " << alertError << "\n";
    ok = false;
  }
  if (args.summary) PrintSummary(stats, std::cerr);
  if (args.summary && skippedLines > 0) {
    std::cerr << "lines skipped, stored by an earlier run: " << skippedLines << "\n";
  }
  PrintAlertBatchesDropped(sink.BatchesDropped(), std::cerr);
  if (args.summary) delivery.PrintSummary(std::cerr);
  // Rows the archive refused are lost to it: the run did not do its job.
  const int status = stopRequested ? 130 : ok && stats.rowsRefused == 0 && alertsWritten ? 0 : 1;
  return EndRun(RunStatus(status, stats, delivery.Status()), alertsWritten);
}

}  // namespace lp::host
