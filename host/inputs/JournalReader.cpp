#include "inputs/JournalReader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-journal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <future>
#include <iostream>
#include <stdexcept>

#include "inputs/StateFile.h"
#include "parse/JournalEntry.h"

namespace lp::host {
namespace {

// How many entries are read between two publications of the cursor.
constexpr int kCursorEvery = 256;

std::string Reason(int negativeErrno) { return std::strerror(-negativeErrno); }

// A number field of `range` values (0 to range - 1); -1 when absent or out of it.
int32_t SmallNumber(std::string_view text, int32_t range) {
  int32_t value = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= 0 && value < range ? value : -1;
}

}  // namespace

// The sd-journal handle: made, used and closed on the reader's thread alone,
// as sd-journal requires.
class JournalReader::Journal {
 public:
  explicit Journal(const JournalOptions& options) {
    int r = 0;
    std::string what = "the journal";
    if (!options.files.empty()) {
      std::vector<const char*> paths;
      for (const std::string& file : options.files) paths.push_back(file.c_str());
      paths.push_back(nullptr);
      r = sd_journal_open_files(&handle, paths.data(), 0);
      what = "the journal files " + options.files.front() + (options.files.size() > 1 ? ", ..." : "");
    } else if (!options.directory.empty()) {
      r = sd_journal_open_directory(&handle, options.directory.c_str(), 0);
      what = "the journal in " + options.directory;
    } else {
      r = sd_journal_open(&handle, SD_JOURNAL_LOCAL_ONLY);
    }
    if (r < 0) throw std::runtime_error("cannot open " + what + ": " + Reason(r));
    // Asked for before the first read, so that no change after it is missed.
    fd = sd_journal_get_fd(handle);
    if (fd < 0) {
      sd_journal_close(handle);
      throw std::runtime_error("cannot watch " + what + ": " + Reason(fd));
    }
    sd_journal_set_data_threshold(handle, 0);  // fields whole, never cut
    for (const std::string& match : options.matches) {
      const int m = sd_journal_add_match(handle, match.data(), match.size());
      if (m < 0) {
        sd_journal_close(handle);
        throw std::runtime_error("cannot match the journal on " + match + ": " + Reason(m));
      }
    }
  }
  ~Journal() { sd_journal_close(handle); }
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Puts the read pointer before the first entry to hand over: after
  // `saved` when it names an entry of this journal, else at the start or
  // (fromEnd) after the last entry.
  void Seek(const std::string& saved, bool fromEnd) {
    if (!saved.empty()) {
      const int r = sd_journal_seek_cursor(handle, saved.c_str());
      if (r >= 0) {
        // On the saved entry (it was stored: skipped), or on the first one
        // after where it was when it is gone.
        if (sd_journal_next(handle) > 0) current = sd_journal_test_cursor(handle, saved.c_str()) <= 0;
        return;
      }
      std::cerr << "logicprocessor: the saved journal cursor is not one of this journal (" << Reason(r)
                << "); reading from the " << (fromEnd ? "end" : "start") << std::endl;
    }
    if (!fromEnd) {
      sd_journal_seek_head(handle);
      return;
    }
    sd_journal_seek_tail(handle);
    if (sd_journal_previous(handle) > 0) tail = Cursor();
  }

  // Moves to the next entry; 1 when there is one, 0 at the end, < 0 on error.
  int Next() {
    if (current) {
      current = false;
      return 1;
    }
    return sd_journal_next(handle);
  }

  std::string Cursor() {
    char* text = nullptr;
    if (sd_journal_get_cursor(handle, &text) < 0) return {};
    std::string cursor(text);
    free(text);
    return cursor;
  }

  // The value of field `name` of the current entry; empty when it has none.
  std::string Field(const char* name) {
    const void* data = nullptr;
    size_t length = 0;
    if (sd_journal_get_data(handle, name, &data, &length) < 0) return {};
    const std::string_view field(static_cast<const char*>(data), length);
    const size_t equals = field.find('=');
    return equals == std::string_view::npos ? std::string() : std::string(field.substr(equals + 1));
  }

  // The current entry, encoded for the engine threads.
  std::string Entry() {
    const std::string hostname = Field("_HOSTNAME");
    std::string identifier = Field("SYSLOG_IDENTIFIER");
    if (identifier.empty()) identifier = Field("_COMM");
    std::string pid = Field("SYSLOG_PID");
    if (pid.empty()) pid = Field("_PID");
    const std::string messageId = Field("MESSAGE_ID");
    const std::string message = Field("MESSAGE");
    JournalFields fields;
    // When the sender said when it happened, that; else when the journal got it.
    const std::string source = Field("_SOURCE_REALTIME_TIMESTAMP");
    const auto [end, error] = std::from_chars(source.data(), source.data() + source.size(), fields.realtimeMicroseconds);
    if (source.empty() || error != std::errc() || end != source.data() + source.size()) {
      fields.realtimeMicroseconds = 0;
      sd_journal_get_realtime_usec(handle, &fields.realtimeMicroseconds);
    }
    fields.facility = SmallNumber(Field("SYSLOG_FACILITY"), 24);
    fields.priority = SmallNumber(Field("PRIORITY"), 8);
    fields.hostname = hostname;
    fields.identifier = identifier;
    fields.processId = pid;
    fields.messageId = messageId;
    fields.message = message;
    return EncodeJournalEntry(fields);
  }

  // Waits until the journal changes, `wake` is written, or a while passes.
  void Wait(int wake) {
    uint64_t until = UINT64_MAX;
    int milliseconds = 1000;
    if (sd_journal_get_timeout(handle, &until) >= 0 && until != UINT64_MAX) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const uint64_t n = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
      milliseconds = until > n ? static_cast<int>(std::min<uint64_t>((until - n + 999) / 1000, 1000)) : 0;
    }
    const int events = sd_journal_get_events(handle);
    pollfd fds[2] = {{fd, static_cast<short>(events < 0 ? POLLIN : events), 0}, {wake, POLLIN, 0}};
    poll(fds, 2, milliseconds);
    sd_journal_process(handle);
  }

  // The cursor of the last entry when reading started at the end ("" else).
  std::string tail;

 private:
  sd_journal* handle = nullptr;
  int fd = -1;
  bool current = false;  // the read pointer is on an entry not handed over yet
};

JournalReader::JournalReader(JournalOptions options_) : options(std::move(options_)) {}

JournalReader::~JournalReader() { Stop(); }

void JournalReader::Start(MessageQueue& queue_) {
  queue = &queue_;
  wake = Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (wake.get() < 0) throw std::runtime_error(std::string("cannot read the journal: ") + std::strerror(errno));
  std::string saved;
  if (!options.cursorFile.empty()) {
    saved = ReadStateFile(options.cursorFile);
    while (!saved.empty() && (saved.back() == '\n' || saved.back() == '\r')) saved.pop_back();
  }
  savedCursor = saved;
  cursor = saved;
  std::promise<void> opened;
  std::future<void> ready = opened.get_future();
  thread = std::thread([this, saved, opened = std::move(opened)]() mutable {
    std::unique_ptr<Journal> journal;
    try {
      journal = std::make_unique<Journal>(options);
      journal->Seek(saved, options.fromEnd);
    } catch (...) {
      opened.set_exception(std::current_exception());
      return;
    }
    if (!journal->tail.empty()) {
      std::lock_guard lock(cursorMutex);
      cursor = journal->tail;  // what was there before the start is left out on purpose
    }
    opened.set_value();
    Run(*journal);
  });
  try {
    ready.get();
  } catch (...) {
    thread.join();
    throw;
  }
}

void JournalReader::Stop() {
  if (!thread.joinable()) return;
  stopping = true;
  const uint64_t one = 1;
  if (write(wake.get(), &one, sizeof one) < 0) {
    // The thread also looks at `stopping` at least once a second.
  }
  thread.join();
}

void JournalReader::Count(Stats& stats) const { stats.journalEntries += entries; }

void JournalReader::Run(Journal& journal) {
  bool errorSaid = false;
  while (!stopping) {
    std::string last;
    int sincePublished = 0;
    int r = 0;
    while (!stopping && (r = journal.Next()) > 0) {
      if (!Hand(journal.Entry())) break;  // stopping: the entry is read again at the next start
      ++entries;
      last = journal.Cursor();
      if (++sincePublished == kCursorEvery) {
        std::lock_guard lock(cursorMutex);
        cursor = last;
        sincePublished = 0;
      }
    }
    if (sincePublished > 0) {
      std::lock_guard lock(cursorMutex);
      cursor = last;
    }
    if (r < 0 && !errorSaid) {
      std::cerr << "logicprocessor: reading the journal: " << Reason(r) << " (tried again when it changes)"
                << std::endl;
      errorSaid = true;
    }
    if (!stopping) journal.Wait(wake.get());
  }
}

bool JournalReader::Hand(const std::string& entry) {
  // The journal keeps what the queue cannot take yet: reading waits (woken
  // by Stop) rather than losing the entry.
  bool waitSaid = false;
  while (!queue->TryPush(entry, "", MessageKind::Journal)) {
    if (stopping) return false;
    if (!waitSaid) {
      std::cerr << "logicprocessor: the queue is full; reading the journal waits until it has room" << std::endl;
      waitSaid = true;
    }
    pollfd wakeFd{wake.get(), POLLIN, 0};
    poll(&wakeFd, 1, 100);
  }
  return true;
}

std::string JournalReader::Snapshot() const {
  std::lock_guard lock(cursorMutex);
  return cursor;
}

bool JournalReader::Save(const std::string& snapshot) {
  if (options.cursorFile.empty() || snapshot.empty() || snapshot == savedCursor) return true;
  std::string error;
  if (!ReplaceStateFile(options.cursorFile, snapshot + "\n", error)) {
    if (!saveFailed) std::cerr << "logicprocessor: the journal cursor is not saved: " << error << std::endl;
    saveFailed = true;
    return false;
  }
  savedCursor = snapshot;
  return true;
}

}  // namespace lp::host
