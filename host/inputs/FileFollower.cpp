#include "inputs/FileFollower.h"

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "inputs/StateFile.h"

namespace lp::host {
namespace {

constexpr size_t kReadPiece = 64u << 10;
constexpr size_t kMaxLine = 1u << 20;  // a longer line is handed over in pieces
constexpr uint32_t kHeadBytes = 64;

uint64_t Hash(std::string_view bytes) {
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

std::string FolderOf(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

std::vector<std::string> Matches(const std::string& pattern) {
  std::vector<std::string> paths;
  glob_t found{};
  if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
  }
  globfree(&found);
  return paths;
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// The directives of a W3C file that say how the lines after `offset` read:
// the last #Date (or #Start-Date) and the last #Fields before it.
std::string W3cDirectivesBefore(int fd, uint64_t offset) {
  std::string date, fields, line;
  std::string piece(kReadPiece, '\0');
  for (uint64_t at = 0; at < offset;) {
    const ssize_t got = pread(fd, piece.data(), std::min<uint64_t>(piece.size(), offset - at), static_cast<off_t>(at));
    if (got <= 0) break;
    at += static_cast<uint64_t>(got);
    for (char c : std::string_view(piece.data(), static_cast<size_t>(got))) {
      if (c != '\n') {
        if (line.size() < kMaxLine) line.push_back(c);
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (StartsWithIgnoringCase(line, "#fields:")) fields = line;
      if (StartsWithIgnoringCase(line, "#date:") || StartsWithIgnoringCase(line, "#start-date:")) date = line;
      line.clear();
    }
  }
  std::string out;
  if (!date.empty()) out += date + "\n";
  if (!fields.empty()) out += fields + "\n";
  return out;
}

}  // namespace

struct FileFollower::Followed {
  std::string path;
  Fd fd;
  uint64_t device = 0, inode = 0;
  uint64_t readOffset = 0;  // bytes read so far
  uint64_t lineEnd = 0;     // the end of the last whole line handed over
  std::string partial;      // a line not ended yet
  uint64_t headHash = 0;
  uint32_t headLength = 0;
  bool w3c = false;
  bool begun = false;       // what comes before its first line was handed over
};

FileFollower::FileFollower(FileFollowerOptions options_) : options(std::move(options_)) {}

FileFollower::~FileFollower() { Stop(); }

void FileFollower::Start(MessageQueue& queue_) {
  queue = &queue_;
  inotify = Fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  wake = Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (inotify.get() < 0 || wake.get() < 0) {
    throw std::runtime_error(std::string("cannot follow files: ") + std::strerror(errno));
  }
  LoadState();
  // The files there now are opened here (before the caller gives up its
  // rights) and read by the thread: those met for the first time start
  // where their pattern says; files that appear later are read from their
  // start.
  Scan(false);
  // Positions of files that are gone are not kept any longer.
  std::lock_guard lock(positionsMutex);
  for (auto it = positions.begin(); it != positions.end();) {
    bool followed = false;
    for (const auto& [path, file] : files) followed = followed || (file->device == it->first.first && file->inode == it->first.second);
    it = followed ? std::next(it) : positions.erase(it);
  }
  thread = std::thread([this] { Run(); });
}

void FileFollower::Stop() {
  if (!thread.joinable()) return;
  stopping = true;
  const uint64_t one = 1;
  if (write(wake.get(), &one, sizeof one) < 0) {
    // The thread also looks at `stopping` after each poll timeout.
  }
  thread.join();
}

void FileFollower::Count(Stats& stats) const {
  stats.fileLines += lines;
  stats.fileRotations += rotations;
  stats.fileTruncations += truncations;
}

void FileFollower::Run() {
  while (!stopping) {
    Scan(true);
    pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    // Woken by the folders' events; once a second also without one, for a
    // folder that did not exist when it was last looked at.
    poll(fds, 2, 1000);
    char events[16384];
    while (read(inotify.get(), events, sizeof events) > 0) {
    }
  }
  Scan(true);  // what was written before the stop is handed over, as far as the queue takes it
}

void FileFollower::Scan(bool read) {
  // The files followed: one renamed away or deleted has what was written to
  // it before read, then its path is looked at afresh (a new file there
  // starts at 0). Each returns early when the follower stops while it waits
  // for room in the queue.
  for (auto it = files.begin(); read && it != files.end();) {
    Followed& file = *it->second;
    struct stat now {};
    const bool there = stat(file.path.c_str(), &now) == 0;
    if (!file.begun && !(file.begun = Begin(file))) return;
    if (!ReadAll(file)) return;
    if (!there || static_cast<uint64_t>(now.st_dev) != file.device ||
        static_cast<uint64_t>(now.st_ino) != file.inode) {
      if (there) ++rotations;
      {
        std::lock_guard lock(positionsMutex);
        progress.erase(file.path);
      }
      it = files.erase(it);
    } else {
      ++it;
    }
  }
  // New files: those there at the start begin where their pattern says,
  // those that appear later at their start, and a file the last run read
  // where it stopped.
  const bool initial = !scanned;
  scanned = true;
  for (const FollowedPattern& pattern : options.patterns) {
    const std::string folder = FolderOf(pattern.path);
    if (!watches.count(folder)) {
      const int watch = inotify_add_watch(inotify.get(), folder.c_str(),
                                          IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                              IN_CLOSE_WRITE | IN_ATTRIB);
      if (watch >= 0) watches[folder] = watch;
    }
    for (const std::string& path : Matches(pattern.path)) {
      if (files.count(path)) continue;
      auto file = Open(path, initial && pattern.fromEnd, pattern.w3c);
      if (!file) continue;
      Followed& opened = *file;
      files[path] = std::move(file);
      if (!read) continue;
      if (!(opened.begun = Begin(opened)) || !ReadAll(opened)) return;
    }
  }
}

std::unique_ptr<FileFollower::Followed> FileFollower::Open(const std::string& path, bool fromEnd, bool w3c) {
  auto file = std::make_unique<Followed>();
  file->path = path;
  file->w3c = w3c;
  file->fd = Fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (file->fd.get() < 0 || fstat(file->fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  file->device = st.st_dev;
  file->inode = st.st_ino;
  char head[kHeadBytes];
  const ssize_t got = pread(file->fd.get(), head, sizeof head, 0);
  file->headLength = got > 0 ? static_cast<uint32_t>(got) : 0;
  file->headHash = Hash(std::string_view(head, file->headLength));
  auto known = saved.find({file->device, file->inode});
  if (known != saved.end() && known->second.headLength <= file->headLength &&
      known->second.headHash == Hash(std::string_view(head, known->second.headLength)) &&
      known->second.offset <= static_cast<uint64_t>(st.st_size)) {
    file->readOffset = file->lineEnd = known->second.offset;  // where the last run stopped
    file->headLength = known->second.headLength;
    file->headHash = known->second.headHash;
  } else if (fromEnd) {
    file->readOffset = file->lineEnd = static_cast<uint64_t>(st.st_size);
  }
  return file;
}

bool FileFollower::ReadAll(Followed& file) {
  struct stat st {};
  if (fstat(file.fd.get(), &st) != 0) return true;
  // Copied and truncated: the file is shorter than what was read, or, when
  // it grew past that again before this look, its first bytes changed.
  bool rewritten = static_cast<uint64_t>(st.st_size) < file.readOffset;
  if (!rewritten && file.headLength > 0 && file.readOffset > 0) {
    char head[kHeadBytes];
    const ssize_t got = pread(file.fd.get(), head, file.headLength, 0);
    rewritten = got != static_cast<ssize_t>(file.headLength) ||
                Hash(std::string_view(head, file.headLength)) != file.headHash;
  }
  if (rewritten) {
    ++truncations;
    file.readOffset = file.lineEnd = 0;
    file.partial.clear();
    file.headLength = 0;
    if (!Begin(file)) return false;
  }
  if (file.headLength < kHeadBytes && static_cast<uint64_t>(st.st_size) > file.headLength) {
    // The file was shorter than its head when opened: the head grows with it.
    char head[kHeadBytes];
    const ssize_t got = pread(file.fd.get(), head, sizeof head, 0);
    if (got > 0) {
      file.headLength = static_cast<uint32_t>(got);
      file.headHash = Hash(std::string_view(head, file.headLength));
    }
  }
  std::string piece(kReadPiece, '\0');
  for (;;) {
    const ssize_t got = pread(file.fd.get(), piece.data(), piece.size(), static_cast<off_t>(file.readOffset));
    if (got <= 0) break;
    file.readOffset += static_cast<uint64_t>(got);
    std::string_view data(piece.data(), static_cast<size_t>(got));
    while (!data.empty()) {
      const size_t end = data.find('\n');
      if (end == std::string_view::npos) {
        file.partial.append(data);
        if (file.partial.size() >= kMaxLine) {
          if (!Push(file, file.partial, file.lineEnd + file.partial.size())) return Rewind(file);
          file.partial.clear();
        }
        break;
      }
      file.partial.append(data.substr(0, end));
      std::string_view line = file.partial;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!Push(file, line, file.lineEnd + file.partial.size() + 1)) return Rewind(file);
      file.partial.clear();
      data.remove_prefix(end + 1);
    }
  }
  return true;
}

// The queue did not take a line (the follower stops): what follows the last
// line handed over is read again by the next look, or the next run.
bool FileFollower::Rewind(Followed& file) {
  file.readOffset = file.lineEnd;
  file.partial.clear();
  return false;
}

bool FileFollower::Begin(Followed& file) {
  {
    std::lock_guard lock(positionsMutex);
    progress[file.path] = {file.path, file.device, file.inode, file.lineEnd, std::chrono::steady_clock::now()};
  }
  return !file.w3c || Hand(W3cDirectivesBefore(file.fd.get(), file.lineEnd), file.path, MessageKind::W3cStart);
}

// A file keeps what the queue cannot take yet: reading waits for room (on
// this thread alone, so the sockets go on) rather than losing the line. False
// only when the follower stops first.
bool FileFollower::Hand(std::string_view text, std::string_view address, MessageKind kind) {
  while (!queue->TryPush(text, address, kind)) {
    if (stopping) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!waitSaid || now - lastWaitSaid >= std::chrono::minutes(1)) {
      std::cerr << "logicprocessor: the queue is full; reading the followed files waits until it has room" << std::endl;
      waitSaid = true;
      lastWaitSaid = now;
    }
    pollfd wakeFd{wake.get(), POLLIN, 0};
    poll(&wakeFd, 1, 50);
  }
  return true;
}

// `lineEnd`: where the file's next line starts once this one is handed over.
bool FileFollower::Push(Followed& file, std::string_view line, uint64_t lineEnd) {
  if (!(file.w3c ? Hand(line, file.path, MessageKind::W3cLine) : Hand(line, "", MessageKind::Syslog))) return false;
  file.lineEnd = lineEnd;
  ++lines;
  std::lock_guard lock(positionsMutex);
  positions[{file.device, file.inode}] =
      FilePosition{file.device, file.inode, file.lineEnd, file.headHash, file.headLength, file.path};
  progress[file.path] = {file.path, file.device, file.inode, file.lineEnd, std::chrono::steady_clock::now()};
  return true;
}

std::vector<FileLag> FileFollower::Lag() const {
  std::vector<FileLag> out;
  std::lock_guard lock(positionsMutex);
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [path, p] : progress) {
    FileLag lag{path, 0, std::chrono::duration<double>(now - p.lastLine).count()};
    struct stat st {};
    // A path that names another file now (rotated, not looked at yet) counts from 0.
    if (stat(path.c_str(), &st) == 0) {
      const bool same = static_cast<uint64_t>(st.st_dev) == p.device && static_cast<uint64_t>(st.st_ino) == p.inode;
      const uint64_t size = static_cast<uint64_t>(st.st_size);
      const uint64_t from = same ? p.lineEnd : 0;
      lag.unreadBytes = size > from ? size - from : 0;
    }
    out.push_back(std::move(lag));
  }
  return out;
}

std::vector<FilePosition> FileFollower::Snapshot() const {
  std::lock_guard lock(positionsMutex);
  std::vector<FilePosition> out;
  for (const auto& [key, position] : positions) out.push_back(position);
  return out;
}

// One line per file: device inode offset hash head-length path.
bool FileFollower::Save(const std::vector<FilePosition>& list) {
  if (options.stateFile.empty()) return true;
  std::ostringstream out;
  for (const FilePosition& p : list) {
    out << p.device << ' ' << p.inode << ' ' << p.offset << ' ' << p.headHash << ' ' << p.headLength << ' ' << p.path
        << '\n';
  }
  std::string error;
  if (!ReplaceStateFile(options.stateFile, out.str(), error)) {
    if (!saveFailed) std::cerr << "logicprocessor: the file positions are not saved: " << error << std::endl;
    saveFailed = true;
    return false;
  }
  return true;
}

void FileFollower::LoadState() {
  if (options.stateFile.empty()) return;
  std::ifstream in(options.stateFile);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    FilePosition p;
    if (!(fields >> p.device >> p.inode >> p.offset >> p.headHash >> p.headLength)) continue;
    std::getline(fields >> std::ws, p.path);
    saved[{p.device, p.inode}] = p;
    positions[{p.device, p.inode}] = p;
  }
}

}  // namespace lp::host
