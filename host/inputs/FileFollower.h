// Log files followed as `tail -F` follows them, one line a message: what is
// there first (or only what comes, `start: end`), then every line appended,
// through renames (the old file is read to its end, then the new one from its
// start), copy-and-truncate (a file shorter than what was read starts again
// at 0), deletion, files that appear later and glob patterns. A thread of its
// own waits on inotify for the files' folders (and looks again every second,
// for folders that appear later), so it burns no core. A file keeps what the
// queue has no room for: that thread then waits (the other inputs do not)
// and reads on from the last line handed over, so nothing is lost to a full
// queue.
//
// Positions: how far each file was handed over (device, inode, offset of the
// end of the last whole line, and a hash of the file's first bytes, so a
// reused inode is told from the old file). Snapshot() takes them; Save()
// writes one into the state file (written beside, then renamed). The owner
// saves a snapshot only once every line before it is stored, so a restart
// resumes where the archive stopped: no line lost, and none read twice but
// those stored after the last save (see docs/service.md).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "inputs/Input.h"
#include "net/Sockets.h"

namespace lp::host {

struct FollowedPattern {
  std::string path;         // a file, or a glob pattern ("/var/log/nginx/*.log")
  bool fromEnd = false;     // a file met for the first time: only lines added from now
  // W3C extended log lines: each file's lines are pushed as W3cLine messages
  // named after the file, each new file (or one read again from 0) first
  // with a W3cStart that carries the #Fields and #Date directives standing
  // before where it is read from.
  bool w3c = false;
};

struct FileFollowerOptions {
  std::vector<FollowedPattern> patterns;
  std::string stateFile;    // where positions are kept; empty: nowhere (each start reads all)
};

struct FilePosition {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t offset = 0;      // the end of the last whole line handed over
  uint64_t headHash = 0;    // of the first headLength bytes
  uint32_t headLength = 0;
  std::string path;
};

// How far behind one followed file is.
struct FileLag {
  std::string path;
  uint64_t unreadBytes = 0;    // the file's size now past the last whole line handed over
  double idleSeconds = 0;      // since its last line was handed over (or it was opened)
};

class FileFollower final : public Input {
 public:
  explicit FileFollower(FileFollowerOptions options);
  ~FileFollower() override;

  void Start(MessageQueue& queue) override;
  void Stop() override;
  void Count(Stats& stats) const override;

  // The position of every file read so far, as of the last line pushed.
  std::vector<FilePosition> Snapshot() const;
  // Writes `positions` into the state file. False (and said once on standard
  // error) when it cannot be written.
  bool Save(const std::vector<FilePosition>& positions);
  // Any thread: each file followed now, its size looked at now.
  std::vector<FileLag> Lag() const;

 private:
  struct Followed;
  void Run();
  // Looks at every file and pattern; `read`: reads what the files hold too
  // (else only opens the new ones).
  void Scan(bool read);
  std::unique_ptr<Followed> Open(const std::string& path, bool fromEnd, bool w3c);
  // Each false when the follower stopped while it waited for room in the queue.
  bool Begin(Followed& file);
  bool ReadAll(Followed& file);
  bool Rewind(Followed& file);
  bool Push(Followed& file, std::string_view line, uint64_t lineEnd);
  bool Hand(std::string_view text, std::string_view address, MessageKind kind);
  void LoadState();

  const FileFollowerOptions options;
  MessageQueue* queue = nullptr;
  Fd inotify, wake;
  std::map<std::string, int> watches;  // folder to its watch
  std::map<std::string, std::unique_ptr<Followed>> files;  // by path; the thread's alone
  std::map<std::pair<uint64_t, uint64_t>, FilePosition> saved;  // from the state file, by device and inode
  mutable std::mutex positionsMutex;  // guards positions
  std::map<std::pair<uint64_t, uint64_t>, FilePosition> positions;
  struct Progress {
    std::string path;
    uint64_t device = 0, inode = 0, lineEnd = 0;
    std::chrono::steady_clock::time_point lastLine;
  };
  std::map<std::string, Progress> progress;  // of the files followed now, by path
  std::atomic<bool> stopping{false};
  bool saveFailed = false;
  bool scanned = false;
  uint64_t lines = 0, rotations = 0, truncations = 0;
  bool waitSaid = false;  // that reading waits for room in the queue, at most once a minute
  std::chrono::steady_clock::time_point lastWaitSaid{};
  std::thread thread;
};

}  // namespace lp::host
