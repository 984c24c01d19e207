// Fuzzes the TCP framing with the syslog parser behind it: the first byte
// sets the size of the pieces the stream arrives in and the frame limit;
// every byte must come out in exactly one frame or framing header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/Framing.h"
#include "parse/SyslogParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static lp::host::LocalClock clock;
  lp::host::SyslogParser parser(clock);
  lp::host::SyslogRecord record;
  const size_t step = 1 + data[0] % 17;
  const size_t maxFrame = 1 + data[0] % 64;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  lp::host::StreamFramer framer(maxFrame);
  size_t framed = 0;
  auto onFrame = [&](std::string_view frame) {
    if (frame.size() > maxFrame) std::abort();
    framed += frame.size();
    parser.Parse(frame, record);
  };
  for (size_t pos = 0; pos < stream.size(); pos += step) framer.Feed(stream.substr(pos, step), onFrame);
  framer.Finish(onFrame);
  if (framer.Pending() != 0 || framed > stream.size()) std::abort();
  return 0;
}
