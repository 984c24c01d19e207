// Splits a byte stream (a file, standard input) into lines.
//
// A line ends at LF; a CR before the LF is removed, and so is a UTF-8 byte
// order mark at the very start of the stream. The last line needs no LF.
// Bytes are passed through as they are (NUL, invalid UTF-8): the row filler
// converts them. A line longer than the limit is handed out in pieces of the
// limit's size, each counted as a cut line, so memory stays bounded and
// nothing is lost.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lp::host {

class LineReader {
 public:
  static constexpr size_t kDefaultMaxLine = 8u << 20;

  // Reads from `fd` (not closed by the reader).
  explicit LineReader(int fd, size_t maxLine = kDefaultMaxLine);

  // The next line without its ending, valid until the next call; false at
  // the end of the stream or on a read error (see Error).
  bool Next(std::string_view& line);

  // Bytes consumed from the stream so far.
  uint64_t BytesRead() const { return bytesRead; }
  // Bytes of the stream up to the end of the line last returned (its line
  // ending included): where the next line starts.
  uint64_t LineEnd() const { return bytesRead - (end - begin); }
  // Whether the line last returned was a piece of a longer line.
  bool LastLineCut() const { return lastCut; }
  // errno of a failed read, 0 when none.
  int Error() const { return error; }

  // Once `*flag` is nonzero (set by a signal handler), the stream ends early:
  // a regular file is read no further; a pipe, terminal or socket gives what
  // is already waiting in it, without blocking, and then ends. Lines already
  // read are handed out either way.
  void StopWhen(const volatile std::sig_atomic_t* flag) { stopFlag = flag; }

  // For a stream that can pause (a pipe, a terminal, a socket; not a regular
  // file): before a read that would wait, `dueInMs()` says how long the
  // reader may wait (negative: as long as it takes); when that passes with
  // nothing to read, `onDue()` is called and the wait starts again. So the
  // rows read so far go on while the writer pauses (`tail -F | ...`).
  void WhenIdle(std::function<int()> dueInMs, std::function<void()> onDue);

 private:
  bool Fill();
  // Hands out the first maxLine bytes at `begin` as a piece of a longer line.
  bool TakeCut(std::string_view& line);
  // Hands out `textLength` bytes at `begin` as the end of a line of
  // `consumed` bytes (its line feed included).
  bool TakeEnd(std::string_view& line, size_t textLength, size_t consumed);
  // Waits for bytes as WhenIdle says.
  void WaitWhileIdle();

  int fd;
  size_t maxLine;
  std::vector<char> buffer;
  size_t begin = 0;  // first byte not yet handed out
  size_t end = 0;    // end of the bytes read
  size_t scanned = 0;  // bytes after `begin` already known to hold no LF
  bool eof = false;
  bool atStart = true;
  bool lastCut = false;
  bool continuing = false;  // the previous piece was cut: the next one may start mid-line
  uint64_t bytesRead = 0;
  int error = 0;
  const volatile std::sig_atomic_t* stopFlag = nullptr;
  bool draining = false;
  int savedFlags = -1;
  bool regularFile = false;
  std::function<int()> idleDueInMs;
  std::function<void()> onIdleDue;
};

}  // namespace lp::host
