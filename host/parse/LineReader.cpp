/*
 * Cuts what a descriptor delivers into lines, reading only when the buffered bytes hold neither a
 * whole line nor a full piece of one. The unread bytes lie between `begin` and `end`, and
 * `scanned` counts from `begin`, so whoever moves `begin` past a line resets it. Stopping early
 * and waiting while idle both happen inside Fill, just before a read; the end of the stream
 * reaches Next through `eof`, not through Fill's result.
 */
#include "parse/LineReader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lp::host {
namespace {
constexpr size_t kReadChunk = 1u << 20;
}

// A limit of 0 becomes 1, since a piece of no bytes would never move `begin` forward.
LineReader::LineReader(int fd_, size_t maxLine_) : fd(fd_), maxLine(maxLine_ == 0 ? 1 : maxLine_) {
  buffer.resize(kReadChunk);
  struct stat info {};
  regularFile = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

void LineReader::WhenIdle(std::function<int()> dueInMs, std::function<void()> onDue) {
  idleDueInMs = std::move(dueInMs);
  onIdleDue = std::move(onDue);
}

void LineReader::WaitWhileIdle() {
  if (!idleDueInMs || regularFile) return;
  while (stopFlag == nullptr || *stopFlag == 0) {
    const int wait = idleDueInMs();
    if (wait < 0) return;  // nothing is due: the read itself may wait
    pollfd ready{fd, POLLIN, 0};
    const int n = poll(&ready, 1, wait);
    // A hangup or an error also counts as ready; the read that follows finds out which it is.
    if (n > 0) return;
    if (n == 0) {
      onIdleDue();
    } else if (errno != EINTR) {
      return;  // the read reports what is wrong
    }
  }
}

bool LineReader::Fill() {
  // Moving the unread bytes to the front overwrites the line last handed out, which is why a line
  // is valid only until the next call.
  if (begin > 0) {
    std::memmove(buffer.data(), buffer.data() + begin, end - begin);
    end -= begin;
    begin = 0;
  }
  if (buffer.size() - end < kReadChunk / 2) buffer.resize(buffer.size() + kReadChunk);
  while (true) {
    if (stopFlag != nullptr && *stopFlag != 0 && !draining) {
      struct stat info {};
      if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        eof = true;
        return false;
      }
      savedFlags = fcntl(fd, F_GETFL);
      if (savedFlags >= 0) fcntl(fd, F_SETFL, savedFlags | O_NONBLOCK);
      draining = true;
    }
    if (!draining) WaitWhileIdle();
    // The flag may have been set during the wait: going round again makes the descriptor
    // non-blocking before it is read.
    if (stopFlag != nullptr && *stopFlag != 0 && !draining) continue;
    ssize_t n = ::read(fd, buffer.data() + end, buffer.size() - end);
    if (n > 0) {
      end += static_cast<size_t>(n);
      bytesRead += static_cast<uint64_t>(n);
      return true;
    }
    if (n == 0) {
      eof = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (draining && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // All that had arrived is read. A terminal's flags are shared with the
      // shell: they are put back.
      if (savedFlags >= 0) fcntl(fd, F_SETFL, savedFlags);
      eof = true;
      return false;
    }
    error = errno;
    // A failed read ends the stream like a normal end, so the bytes read before it are still
    // handed out.
    eof = true;
    return false;
  }
}

bool LineReader::TakeCut(std::string_view& line) {
  line = std::string_view(buffer.data() + begin, maxLine);
  begin += maxLine;
  scanned = 0;
  lastCut = true;
  // Makes the piece that ends this line count as cut too: with a limit of 4, "abcdefghij" gives
  // "abcd", "efgh" and "ij", all three cut.
  continuing = true;
  return true;
}

bool LineReader::TakeEnd(std::string_view& line, size_t textLength, size_t consumed) {
  line = std::string_view(buffer.data() + begin, textLength);
  begin += consumed;
  scanned = 0;
  lastCut = continuing;
  continuing = false;
  return true;
}

bool LineReader::Next(std::string_view& line) {
  lastCut = false;
  while (true) {
    if (atStart && end - begin >= 3) {
      if (std::memcmp(buffer.data() + begin, "\xEF\xBB\xBF", 3) == 0) begin += 3;
      atStart = false;
    }
    const char* base = buffer.data() + begin;
    size_t available = end - begin;
    const void* nl = scanned < available ? std::memchr(base + scanned, '\n', available - scanned) : nullptr;
    if (nl != nullptr) {
      size_t length = static_cast<size_t>(static_cast<const char*>(nl) - base);
      size_t textLength = length;
      if (textLength > 0 && base[textLength - 1] == '\r') --textLength;
      // Measured without the CR, so a line of exactly the limit that ends in CR LF stays whole.
      if (textLength > maxLine) {
        return TakeCut(line);
      }
      atStart = false;
      return TakeEnd(line, textLength, length + 1);
    }
    scanned = available;
    // With exactly `maxLine` bytes and no LF yet, it reads on: the next byte may be the LF.
    if (available > maxLine) {
      return TakeCut(line);
    }
    if (eof) {
      atStart = false;
      if (available == 0) return false;
      size_t textLength = available;
      if (base[textLength - 1] == '\r') --textLength;
      return TakeEnd(line, textLength, available);
    }
    size_t before = end - begin;
    Fill();
    scanned = before;
    // A stream that ended with fewer than three bytes cannot hold the byte order mark.
    if (atStart && eof && end - begin < 3) atStart = false;
  }
}

}  // namespace lp::host
