#include "LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace lp::csvlog {
namespace {

constexpr int kOpenFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK;
constexpr mode_t kFileMode = 0644;

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Opens `path` for appending; -1 unless it is a regular file.
int OpenRegular(const std::string& path, int extraFlags) {
  int fd;
  do {
    fd = ::open(path.c_str(), kOpenFlags | extraFlags, kFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int64_t FileSize(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
}

}  // namespace

std::unique_ptr<LogFile> LogFile::Open(const std::string& path, int64_t limit) {
  if (path.empty() || path.back() == '/') return nullptr;
  // Rotation renames files in the directory, so it must be writable even
  // when the file itself already exists and is.
  if (::faccessat(AT_FDCWD, DirectoryOf(path).c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return nullptr;
  }
  const int fd = OpenRegular(path, 0);
  if (fd < 0) return nullptr;
  std::unique_ptr<LogFile> file(new LogFile(path, fd, FileSize(fd), limit));
  std::lock_guard lock(file->mutex);
  if (file->size == 0) {
    file->WriteLocked(kHeaderLine.data(), kHeaderLine.size());
    file->entriesStart = file->size;
  }
  return file;
}

LogFile::LogFile(std::string path, int fd, int64_t size, int64_t limit)
    : path(std::move(path)), limit(limit), fd(fd), size(size), entriesStart(0), rotateAt(0) {
  const size_t slash = this->path.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = this->path.rfind('.');
  if (dot != std::string::npos && dot > nameStart) {
    stem = this->path.substr(0, dot);
    extension = this->path.substr(dot);
  } else {
    stem = this->path;
  }
}

LogFile::~LogFile() { ::close(fd); }

void LogFile::Append(std::string& record) {
  std::lock_guard lock(mutex);
  StampRecord(record, clock.Now());
  const auto recordSize = static_cast<int64_t>(record.size());
  if (limit > 0 && size > entriesStart && size + recordSize > limit && size >= rotateAt) {
    RotateLocked();
  }
  WriteLocked(record.data(), record.size());
}

std::string LogFile::RotatedPath(int number) const {
  return stem + "." + std::to_string(number) + extension;
}

// The fresh file is made first under a temporary name, so a directory that
// no longer takes new files leaves the current file in place and in use.
// After a failure the next attempt waits until the file has grown by another
// limit, so a broken directory costs no system calls on every entry.
void LogFile::RotateLocked() {
  const std::string fresh = path + ".new";
  const int freshFd = OpenRegular(fresh, O_TRUNC);
  if (freshFd < 0) {
    rotateAt = size + limit;
    return;
  }
  // Renaming over the oldest kept file drops it.
  for (int number = kKeptFiles - 1; number >= 1; --number) {
    std::rename(RotatedPath(number).c_str(), RotatedPath(number + 1).c_str());
  }
  const std::string newest = RotatedPath(1);
  // The current file may have been removed from under the log; then there
  // is nothing to keep and the fresh file simply takes its place.
  const bool kept = std::rename(path.c_str(), newest.c_str()) == 0;
  if ((!kept && errno != ENOENT) || std::rename(fresh.c_str(), path.c_str()) != 0) {
    if (kept) std::rename(newest.c_str(), path.c_str());
    ::close(freshFd);
    std::remove(fresh.c_str());
    rotateAt = size + limit;
    return;
  }
  ::close(fd);
  fd = freshFd;
  size = 0;
  rotateAt = 0;
  WriteLocked(kHeaderLine.data(), kHeaderLine.size());
  entriesStart = size;
}

// One write for the whole text; only a short write (a full disk, a signal)
// makes a second one for the rest, still under the lock. When the rest
// cannot be written, the part that was is cut off again: a torn record would
// glue the next one to it and break the file's lines.
void LogFile::WriteLocked(const char* data, size_t count) {
  const int64_t start = size;
  while (count > 0) {
    const ssize_t written = ::write(fd, data, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (size > start && ::ftruncate(fd, start) == 0) size = start;
      return;
    }
    data += written;
    count -= static_cast<size_t>(written);
    size += written;
  }
}

}  // namespace lp::csvlog
