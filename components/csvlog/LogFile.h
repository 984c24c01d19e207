// One CSV file of the log, appended to and rotated by size.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "LogRecord.h"

namespace lp::csvlog {

// How many rotated files are kept beside the current one: name.1.ext (the
// newest) to name.5.ext (the oldest).
inline constexpr int kKeptFiles = 5;

class LogFile {
 public:
  // Opens `path` (UTF-8) for appending, creating it when it does not exist
  // and starting a new file with the header line. Answers null when the
  // directory does not exist or cannot be written, or when the path names
  // something other than a regular file. `limit` is the size in bytes after
  // which the file is rotated; 0 or less: never.
  static std::unique_ptr<LogFile> Open(const std::string& path, int64_t limit);

  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Stamps `record` (made by BuildRecord) with the current time and appends
  // it with one write, rotating first when the record would carry the file
  // past its limit. Safe to call from several threads at once: records are
  // written whole, one after the other, in the order of their time stamps.
  void Append(std::string& record);

 private:
  LogFile(std::string path, int fd, int64_t size, int64_t limit);

  std::string RotatedPath(int number) const;
  void RotateLocked();
  void WriteLocked(const char* data, size_t size);

  const std::string path;
  const int64_t limit;
  // The rotated names are stem + "." + N + extension.
  std::string stem;
  std::string extension;

  std::mutex mutex;  // guards everything below
  int fd;
  int64_t size;          // bytes in the current file
  int64_t entriesStart;  // size of the file before its first entry
  int64_t rotateAt;      // no rotation below this size (after a failed one)
  StampClock clock;
};

}  // namespace lp::csvlog
