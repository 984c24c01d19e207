// The systemd journal read through sd-journal, one entry a message: the
// machine's own journal, or the journal files of a folder or a list of
// files. A thread of its own opens it, reads what is there (or, met for the
// first time with `start: end`, only what comes), then waits on the
// journal's descriptor for new entries; it burns no core.
//
// The cursor (the journal's name for one entry) of the last entry handed
// over is taken by Snapshot(); Save() writes one into the cursor file. As
// with the file positions, the owner saves a snapshot only once every entry
// before it is stored, so a restart goes on after the last entry stored: no
// entry lost, and none read twice but those stored after the last save.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "inputs/Input.h"
#include "net/Sockets.h"

namespace lp::host {

struct JournalOptions {
  std::string directory;           // its journal files (sd_journal_open_directory); empty: see files
  std::vector<std::string> files;  // these journal files; both empty: the machine's journal
  bool fromEnd = false;            // no cursor saved yet: only entries added from now
  std::string cursorFile;          // where the cursor is kept; empty: nowhere
  // FIELD=VALUE: only entries that match (sd_journal_add_match: the values of
  // one field or'd, different fields and'ed); empty: every entry.
  std::vector<std::string> matches;
};

class JournalReader final : public Input {
 public:
  explicit JournalReader(JournalOptions options);
  ~JournalReader() override;

  // Opens the journal (raising std::runtime_error with the reason when it
  // cannot) and starts reading.
  void Start(MessageQueue& queue) override;
  void Stop() override;
  void Count(Stats& stats) const override;

  // The cursor of the last entry pushed; empty when none was.
  std::string Snapshot() const;
  // Writes `cursor` into the cursor file (nothing when it is empty or was
  // the last saved). False (said once on standard error) when it cannot.
  bool Save(const std::string& cursor);

 private:
  class Journal;
  void Run(Journal& journal);
  // Pushes one entry, waiting while the queue is full; false when stopping first.
  bool Hand(const std::string& entry);

  const JournalOptions options;
  MessageQueue* queue = nullptr;
  Fd wake;
  std::atomic<bool> stopping{false};
  mutable std::mutex cursorMutex;  // guards cursor
  std::string cursor;
  std::string savedCursor;  // the owner's alone
  bool saveFailed = false;
  std::atomic<uint64_t> entries{0};
  std::thread thread;
};

}  // namespace lp::host
