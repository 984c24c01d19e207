// Text from logs and the network, made safe to print where a terminal may
// show it: control characters (C0 other than tab and line feed, DEL, and the
// C1 controls U+0080-U+009F) are written as visible escapes (`\x1B`,
// `\u009B`), so that a host name cannot clear the screen, set the window's
// title or move the cursor. Everything else passes unchanged.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace lp::host {

std::string TerminalText(std::string_view text);

// A stream buffer that escapes what goes through it, as TerminalText does,
// into another buffer.
class TerminalSafeBuffer : public std::streambuf {
 public:
  explicit TerminalSafeBuffer(std::streambuf* target) : target(target) {}
  ~TerminalSafeBuffer() override;

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  bool Put(std::string_view text);

  std::streambuf* target;
  bool afterC2 = false;  // the lead byte of a two-byte UTF-8 sequence is held back
};

// An ostream over a TerminalSafeBuffer: `TerminalStream safe(std::cout);`.
class TerminalStream : public std::ostream {
 public:
  explicit TerminalStream(std::ostream& target) : std::ostream(nullptr), buffer(target.rdbuf()) { rdbuf(&buffer); }
  ~TerminalStream() override { flush(); }

 private:
  TerminalSafeBuffer buffer;
};

}  // namespace lp::host
